#pragma once

// What registration asks of the GPU backend: device probe, stream, buffers, and a voxel map on
// the device with its entry points. Each pipeline owns its own map, so two handles on one
// device never register against each other's maps. Builds without a GPU use the null backend,
// which reports no device.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "corvane_core/geometry/point.h"
#include "corvane_reg/plane_match.h"

namespace corvane::reg {

class GpuBackend;

// A device buffer in memory shared with the host.
class GpuBuffer {
 public:
  virtual ~GpuBuffer() = default;
  virtual std::size_t element_size() const = 0;
  virtual std::size_t capacity() const = 0;  // whole elements
  virtual std::size_t len() const = 0;       // valid elements
  virtual void set_len(std::size_t len) = 0;
};

// A command queue on the device; every map entry point runs on one.
class GpuStream {
 public:
  explicit GpuStream(GpuBackend& backend) : backend_(&backend) {}
  virtual ~GpuStream() = default;
  GpuBackend& backend() const { return *backend_; }

 private:
  GpuBackend* backend_;
};

// Rotations are w, x, y, z.
using QuatWxyz = Eigen::Vector4d;

struct GpuMapSettings {
  std::uint64_t capacity = 0;
  std::uint8_t neighbour_code = 3;
  bool multi_resolution = false;
  float resolution = 0.5f;
  float sensitivity = 10.0f;
  float min_dist = 0.125f;
};

// One pipeline's voxel map on the device, single- or multi-resolution as initialised.
class GpuMap {
 public:
  virtual ~GpuMap() = default;

  // (Re)builds the map, empty, with the settings.
  virtual void init(GpuStream& stream, const GpuMapSettings& settings) = 0;
  // Builds the map when it stores nothing, in one step under the map's lock where it has one;
  // whether it did.
  virtual bool init_if_empty(GpuStream& stream, const GpuMapSettings& settings) {
    if (len() != 0) return false;
    init(stream, settings);
    return true;
  }
  // Inserts the first len() points of `cloud` (LiDAR frame) at the pose; GPU milliseconds.
  virtual double add_scan(GpuStream& stream, const GpuBuffer& cloud, const Eigen::Vector3d& translation,
                          const QuatWxyz& rotation, std::uint32_t scan) = 0;
  // Appends to `out`, in point order, every point of `cloud` that found a plane; `planes`
  // holds at least as many elements as the cloud. GPU milliseconds.
  virtual double planes(GpuStream& stream, const GpuBuffer& cloud, const Eigen::Vector3d& translation,
                        const QuatWxyz& rotation, const Eigen::Vector3d& extrinsic_translation,
                        const QuatWxyz& extrinsic_rotation, std::vector<PlaneMatch>& out, GpuBuffer& planes) = 0;
  // Voxels (or cells) stored; 0 before the first init.
  virtual std::uint32_t len() = 0;
  // (plane query, insertion) milliseconds of the latest calls, once either is positive.
  virtual std::optional<std::pair<double, double>> last_timings() = 0;
};

class GpuBackend {
 public:
  virtual ~GpuBackend() = default;

  virtual bool metal_available() = 0;
  virtual std::unique_ptr<GpuStream> stream_new() = 0;
  // Waits until the stream's earlier work is done.
  virtual void stream_sync(GpuStream& stream) = 0;
  virtual std::unique_ptr<GpuBuffer> buffer_new(GpuStream& stream, std::size_t element_size, std::size_t count) = 0;
  // Copies the points in and sets the buffer's length to their count.
  virtual void buffer_write_points(GpuBuffer& buffer, std::span<const core::Point> points) = 0;
  // A map of its own for one pipeline, not yet initialised.
  virtual std::unique_ptr<GpuMap> map_new(GpuStream& stream) = 0;
};

// What the GPU path of one registration runs on: the pipeline's stream and map.
struct GpuPath {
  GpuStream& stream;
  GpuMap& map;
  GpuBackend& backend() const { return stream.backend(); }
};

// The backend of builds without a GPU: no device; asking it for a stream is a programming error.
GpuBackend& null_gpu_backend();

// The scan's points as registration receives them: host memory or a device buffer.
using RamPoints = std::vector<core::Point>;
using PointBuffer = std::variant<RamPoints, std::unique_ptr<GpuBuffer>>;

inline const RamPoints* ram_points(const PointBuffer& buffer) { return std::get_if<RamPoints>(&buffer); }
inline GpuBuffer* gpu_points(const PointBuffer& buffer) {
  const auto* p = std::get_if<std::unique_ptr<GpuBuffer>>(&buffer);
  return p ? p->get() : nullptr;
}
inline std::size_t point_count(const PointBuffer& buffer) {
  if (const auto* ram = ram_points(buffer)) return ram->size();
  const GpuBuffer* gpu = gpu_points(buffer);
  return gpu ? gpu->len() : 0;
}

}  // namespace corvane::reg
