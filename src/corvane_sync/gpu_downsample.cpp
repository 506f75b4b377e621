/*
 * Runs downsampling on one device stream and converts its stage times to whole microseconds. The
 * stream is created by the first dispatch and reused by later ones. An error or exception from
 * either step latches the context as failed, and later dispatches return an error without touching
 * the backend.
 */
#include "corvane_sync/gpu_downsample.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <utility>

namespace corvane::sync {
namespace {

class NullGpuDownsampleBackend final : public GpuDownsampleBackend {
 public:
  bool device_available() override { return false; }
  core::Result<std::unique_ptr<GpuDownsampleStream>> stream_new() override {
    return core::fail("no GPU device: GPU downsampling is not available in this build");
  }
};

}  // namespace

GpuDownsampleBackend& null_gpu_downsample_backend() {
  static NullGpuDownsampleBackend backend;
  return backend;
}

std::uint64_t milliseconds_to_micros(double ms) {
  const double us = std::trunc(ms * 1000.0);
  // Written negated so that NaN, which fails every comparison, also gives 0.
  if (!(us > 0.0)) return 0;
  // Casting a double of 2^64 or more to uint64 is undefined, hence the clamp.
  if (us >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(us);
}

core::Result<std::pair<std::vector<core::Point>, GpuDownsampleContext::Times>> GpuDownsampleContext::dispatch(
    std::span<const core::Point> points, std::uint64_t skip, float resolution) {
  if (failed_) return core::fail("the GPU failed earlier on this thread");
  // The lambda gives the early return inside the macro a place to land, so a failed stream
  // creation also reaches the block that sets failed_.
  auto result = [&]() -> core::Result<GpuDownsampleResult> {
    try {
      if (!stream_) {
        CORVANE_TRY_ASSIGN(stream_, backend_->stream_new());
      }
      return stream_->downsample(points, skip, resolution);
    } catch (const std::exception& e) {
      return core::fail_message(e.what());
    }
  }();
  if (!result) {
    failed_ = true;
    stream_.reset();
    return tl::unexpected(std::move(result).error());
  }
  Times micros{};
  for (std::size_t k = 0; k < micros.size(); ++k) micros[k] = milliseconds_to_micros(result->times_ms[k]);
  return std::pair{std::move(result->points), micros};
}

}  // namespace corvane::sync
