#include "corvane_sync/gpu_downsample.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace corvane::sync {
namespace {

class NullGpuDownsampleBackend final : public GpuDownsampleBackend {
 public:
  bool device_available() override { return false; }
  std::unique_ptr<GpuDownsampleStream> stream_new() override {
    throw std::logic_error("no GPU device: GPU downsampling is not available in this build");
  }
};

}  // namespace

GpuDownsampleBackend& null_gpu_downsample_backend() {
  static NullGpuDownsampleBackend backend;
  return backend;
}

std::uint64_t milliseconds_to_micros(double ms) {
  const double us = std::trunc(ms * 1000.0);
  if (!(us > 0.0)) return 0;
  if (us >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(us);
}

std::pair<std::vector<core::Point>, std::array<std::uint64_t, 11>> GpuDownsampleContext::dispatch(
    std::span<const core::Point> points, std::uint64_t skip, float resolution) {
  if (!stream_) stream_ = backend_->stream_new();
  GpuDownsampleResult result = stream_->downsample(points, skip, resolution);
  std::array<std::uint64_t, 11> micros{};
  for (std::size_t k = 0; k < micros.size(); ++k) micros[k] = milliseconds_to_micros(result.times_ms[k]);
  return {std::move(result.points), micros};
}

}  // namespace corvane::sync
