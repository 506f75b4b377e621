/*
 * Supplies the backend for builds with no GPU: the device probe answers false and every other call
 * throws std::logic_error, so callers must check metal_available() before asking for a stream.
 */
#include "corvane_reg/gpu_backend.h"

#include <stdexcept>

namespace corvane::reg {
namespace {

[[noreturn]] void no_device() { throw std::logic_error("no GPU device: the GPU registration path is not available"); }

class NullGpuBackend final : public GpuBackend {
 public:
  bool metal_available() override { return false; }
  std::unique_ptr<GpuStream> stream_new() override { no_device(); }
  void stream_sync(GpuStream&) override { no_device(); }
  std::unique_ptr<GpuBuffer> buffer_new(GpuStream&, std::size_t, std::size_t) override { no_device(); }
  void buffer_write_points(GpuBuffer&, std::span<const core::Point>) override { no_device(); }
  std::unique_ptr<GpuMap> map_new(GpuStream&) override { no_device(); }
};

}  // namespace

GpuBackend& null_gpu_backend() {
  // Built on the first call and shared by all callers; it holds no state.
  static NullGpuBackend backend;
  return backend;
}

}  // namespace corvane::reg
