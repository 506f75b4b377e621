// Caller's side of GPU downsampling: a small backend interface, a null backend that reports no device, and the
// conversion of the GPU's stage times. A backend reports its failures as errors; the caller then downsamples on
// the CPU.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "corvane_core/geometry/point.h"
#include "corvane_core/result.h"

namespace corvane::sync {

// Medoids sorted by (t, x, y, z, i) and the stage times in milliseconds: total, upload, key build, keyed sort,
// run-length encode, run-starts scan, unique-count sync, medoid reduce, timestamp key build, timestamp sort,
// download.
struct GpuDownsampleResult {
  std::vector<core::Point> points;
  std::array<double, 11> times_ms{};
};

// One device queue, owned by the thread that downsamples on it.
class GpuDownsampleStream {
 public:
  virtual ~GpuDownsampleStream() = default;
  virtual core::Result<GpuDownsampleResult> downsample(std::span<const core::Point> points, std::uint64_t skip,
                                                       float resolution) = 0;
};

class GpuDownsampleBackend {
 public:
  virtual ~GpuDownsampleBackend() = default;
  // Whether a device exists; a backend answers from one process-wide probe.
  virtual bool device_available() = 0;
  virtual core::Result<std::unique_ptr<GpuDownsampleStream>> stream_new() = 0;
};

// The backend of builds without a GPU: no device, and no stream when asked for one.
GpuDownsampleBackend& null_gpu_downsample_backend();

// A thread's GPU access: the backend and the stream it creates on first use. After the first failure (no
// stream, or a failed downsampling) the thread stops using the GPU.
class GpuDownsampleContext {
 public:
  using Times = std::array<std::uint64_t, 11>;

  explicit GpuDownsampleContext(GpuDownsampleBackend& backend) : backend_(&backend) {}
  bool available() { return !failed_ && backend_->device_available(); }
  // The result with its times in whole microseconds (ms x 1000 truncated; negative or NaN give 0), or the
  // failure, after which available() is false.
  core::Result<std::pair<std::vector<core::Point>, Times>> dispatch(std::span<const core::Point> points,
                                                                    std::uint64_t skip, float resolution);

 private:
  GpuDownsampleBackend* backend_;
  std::unique_ptr<GpuDownsampleStream> stream_;
  bool failed_ = false;
};

std::uint64_t milliseconds_to_micros(double ms);

}  // namespace corvane::sync
