// The compute pipelines, compiled once per process from the shader source on the device of
// the first operation that needs them.
#pragma once

#include <array>
#include <memory>

#include "corvane_core/result.h"
#include "corvane_metal/device.h"
#include "corvane_metal/kernels.h"

namespace corvane::metal {

class ComputePipelines {
 public:
  // The pipeline of a kernel; asking for one whose text is not written is a programming error.
  const Pipeline& get(Kernel kernel) const;
  bool has(Kernel kernel) const { return states_[static_cast<std::size_t>(kernel)] != nullptr; }

 private:
  friend core::Result<const ComputePipelines*> compile_pipelines(Device& device);
  std::array<std::unique_ptr<Pipeline>, kKernelCount> states_;
};

// The process's pipelines, compiling them first when needed (concurrent callers wait for the
// first). Every kernel whose piece has text is created, in slot order. A failure is kept and
// returned to every later caller, as the source does not change.
core::Result<const ComputePipelines*> compile_pipelines(Device& device);

// Drops the pipelines (and a kept failure); see reset_process_state.
void reset_pipelines();

}  // namespace corvane::metal
