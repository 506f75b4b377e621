/*
 * Adapts the Metal stream and downsampling functions to the synchronizer's backend interface. One
 * static backend answers whether a device exists and hands out streams, each of which owns its
 * Stream and passes its calls on to gpu_downsample.
 */
#include "corvane_metal/downsample_backend.h"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "corvane_metal/downsample.h"
#include "corvane_metal/stream.h"

namespace corvane::metal {
namespace {

class DownsampleStream final : public sync::GpuDownsampleStream {
 public:
  explicit DownsampleStream(Stream stream) : stream_(std::move(stream)) {}

  core::Result<sync::GpuDownsampleResult> downsample(std::span<const core::Point> points, std::uint64_t skip,
                                                     float resolution) override {
    return gpu_downsample(stream_, points, skip, resolution);
  }

 private:
  Stream stream_;
};

class DownsampleBackend final : public sync::GpuDownsampleBackend {
 public:
  bool device_available() override {
    // Held during the probe too, so threads asking at the same time share one probe and its
    // answer, be it yes or no.
    std::lock_guard lock(mutex_);
    if (!available_) available_ = metal_available();
    return *available_;
  }

  core::Result<std::unique_ptr<sync::GpuDownsampleStream>> stream_new() override {
    CORVANE_TRY_ASSIGN(Stream stream, metal::stream_new());
    return std::make_unique<DownsampleStream>(std::move(stream));
  }

  // Empties the cached answer, so the next device_available probes again; streams already handed
  // out are not touched.
  void forget() {
    std::lock_guard lock(mutex_);
    available_.reset();
  }

 private:
  std::mutex mutex_;
  std::optional<bool> available_;
};

DownsampleBackend& backend() {
  static DownsampleBackend b;
  return b;
}

}  // namespace

sync::GpuDownsampleBackend& downsample_backend() { return backend(); }

void reset_downsample_backend() { backend().forget(); }

}  // namespace corvane::metal
