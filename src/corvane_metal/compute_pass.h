// One GPU operation: a command buffer on a stream with one compute encoder, its dispatches
// ordered by buffer barriers, then commit and wait.
#pragma once

#include <cstdint>
#include <memory>

#include "corvane_core/result.h"
#include "corvane_metal/device.h"
#include "corvane_metal/kernels.h"
#include "corvane_metal/pipelines.h"
#include "corvane_metal/stream.h"

namespace corvane::metal {

inline constexpr std::uint32_t kThreadsPerGroup = 256;

class ComputePass {
 public:
  // Compiles the pipelines if needed, then makes the command buffer ("cb" when the platform
  // gives none) and its encoder ("enc").
  static core::Result<ComputePass> begin(Stream& stream);

  ComputePass(ComputePass&&) = default;
  ComputePass& operator=(ComputePass&&) = delete;
  // A pass dropped before its commit ends its encoding and is discarded.
  ~ComputePass();

  // Selects the kernel of the next dispatches.
  void use(Kernel kernel) { encoder_->set_pipeline(pipelines_->get(kernel)); }
  void bind(std::uint32_t index, const Buffer& buffer) { encoder_->set_buffer(buffer.device_buffer(), index); }
  // Inline parameters, copied now.
  template <class T>
  void bind_value(std::uint32_t index, const T& value) {
    encoder_->set_bytes(&value, sizeof(T), index);
  }
  // Exactly `threads` threads in groups of 256, the last one partial.
  void dispatch_threads(std::uint64_t threads) { encoder_->dispatch_threads(threads, kThreadsPerGroup); }
  void dispatch_threadgroups(std::uint64_t groups) { encoder_->dispatch_threadgroups(groups, kThreadsPerGroup); }
  // Later dispatches see the buffer writes of earlier ones.
  void barrier() { encoder_->memory_barrier(); }

  // Ends encoding and commits without waiting.
  void commit();
  // Waits for the committed work; its GPU time in milliseconds.
  double wait();
  // commit() then wait().
  double finish();

 private:
  ComputePass(const ComputePipelines& pipelines, std::unique_ptr<CommandBuffer> command, ComputeEncoder& encoder)
      : pipelines_(&pipelines), command_(std::move(command)), encoder_(&encoder) {}

  const ComputePipelines* pipelines_;
  std::unique_ptr<CommandBuffer> command_;
  ComputeEncoder* encoder_;
  bool committed_ = false;
};

}  // namespace corvane::metal
