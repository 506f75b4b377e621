/*
 * Lets code that drives a GpuBackend run in tests without a device. A cloud enters through
 * buffer_write_points or host_points, and the map reads it back as core::Point when a scan is
 * added or when planes are matched against the scans already inserted. The downcasts to HostBuffer
 * are unchecked, so buffers of another backend must not be passed in. Tests inspect the public
 * record fields afterwards to see what was asked for and in which order.
 */
#pragma once

// A GPU backend on the host for the GPU-path plumbing: buffers in RAM, the device map a CPU
// map, every call recorded.

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane_localmap/local_map.h"
#include "corvane_reg/gpu_backend.h"
#include "corvane_reg/plane_correspondence.h"

namespace corvane::reg::fixtures {

// Raw bytes with a length kept apart from the capacity: the storage is sized once in the
// constructor, and set_len only moves the mark that points() reads up to.
class HostBuffer final : public GpuBuffer {
 public:
  HostBuffer(std::size_t element_size, std::size_t count)
      : element_size_(element_size), bytes_(element_size * count), len_(count) {}
  std::size_t element_size() const override { return element_size_; }
  std::size_t capacity() const override { return bytes_.size() / element_size_; }
  std::size_t len() const override { return len_; }
  void set_len(std::size_t len) override { len_ = len; }
  // Copies the first len_ elements out as core::Point, so the buffer must have been created with
  // that element size and len_ must not exceed the capacity. The copy is skipped at length zero,
  // where the data pointers may be null.
  std::vector<core::Point> points() const {
    std::vector<core::Point> out(len_);
    if (len_ > 0) std::memcpy(out.data(), bytes_.data(), len_ * sizeof(core::Point));
    return out;
  }
  std::vector<unsigned char>& bytes() { return bytes_; }

 private:
  std::size_t element_size_;
  std::vector<unsigned char> bytes_;
  std::size_t len_;
};

// The buffer comes back exactly full: the constructor sets the length to the count, so no set_len
// is needed.
inline std::unique_ptr<GpuBuffer> host_points(const std::vector<core::Point>& points) {
  auto b = std::make_unique<HostBuffer>(sizeof(core::Point), points.size());
  if (!points.empty()) std::memcpy(b->bytes().data(), points.data(), points.size() * sizeof(core::Point));
  return b;
}

// The device map: a CPU map, rebuilt by init from its settings; every call recorded.
class FakeGpuMap final : public GpuMap {
 public:
  FakeGpuMap() = default;
  explicit FakeGpuMap(localmap::LocalMap map) : map_(std::move(map)), len_known_(true) {}

  struct Insert {
    Eigen::Vector3d translation;
    QuatWxyz rotation;
    std::uint32_t scan;
  };
  std::vector<Insert> inserts;
  std::vector<QuatWxyz> query_rotations;
  std::vector<std::size_t> planes_capacity;  // of the out buffer, per query
  std::vector<GpuMapSettings> inits;
  bool throw_on_insert = false;  // as a device failing in the middle of an insertion

  void init(GpuStream&, const GpuMapSettings& settings) override {
    inits.push_back(settings);
    // A new map replaces the old one, so scans added before a second init are gone, while the
    // recorded inserts and queries stay.
    map_ = localmap::LocalMap(settings.capacity, settings.neighbour_code, settings.resolution, settings.sensitivity);
    if (settings.multi_resolution) (void)map_.enable_multiresolution(settings.capacity, settings.sensitivity);
    len_known_ = true;
  }
  double add_scan(GpuStream&, const GpuBuffer& cloud, const Eigen::Vector3d& t, const QuatWxyz& q,
                  std::uint32_t scan) override {
    // Thrown before anything is recorded or added, so a failed insertion leaves both inserts and
    // the map as they were.
    if (throw_on_insert) throw std::runtime_error("device lost");
    inserts.push_back({t, q, scan});
    const core::Pose pose{core::Quaternion::from_wxyz(q), t};
    map_.add(static_cast<const HostBuffer&>(cloud).points(), pose, scan, false);
    add_ms_ = 0.25;
    return add_ms_;
  }
  double planes(GpuStream&, const GpuBuffer& cloud, const Eigen::Vector3d& t, const QuatWxyz& q,
                const Eigen::Vector3d& ext_t, const QuatWxyz& ext_q, std::vector<PlaneMatch>& out,
                GpuBuffer& planes) override {
    query_rotations.push_back(q);
    planes_capacity.push_back(planes.capacity());
    const MatchTransform transform{core::QuaternionF::from_wxyz(q.cast<float>()), t.cast<float>(),
                                   core::QuaternionF::from_wxyz(ext_q.cast<float>()), ext_t.cast<float>()};
    // Matches are appended to out, which is not cleared here. A point without a match adds no
    // entry, so out can be shorter than the cloud and its indices need not line up with it.
    for (const core::Point& p : static_cast<const HostBuffer&>(cloud).points()) {
      if (auto m = plane_match_point(transform, map_, p)) out.push_back(*m);
    }
    planes_ms_ = 0.5;
    return planes_ms_;
  }
  // Tells only empty from filled: 1 stands for any number of entries.
  std::uint32_t len() override { return len_known_ && !map_.is_empty() ? 1u : 0u; }
  std::optional<std::pair<double, double>> last_timings() override {
    // Empty until the first insertion or query; after only an insertion the pair is (0.0, 0.25).
    if (planes_ms_ > 0.0 || add_ms_ > 0.0) return std::make_pair(planes_ms_, add_ms_);
    return std::nullopt;
  }

  const localmap::LocalMap& map() const { return map_; }

 private:
  localmap::LocalMap map_{1, 3, 0.5f, 10.0f};
  bool len_known_ = false;  // an uninitialised map reports 0
  double planes_ms_ = 0.0;
  double add_ms_ = 0.0;
};

// Buffers in RAM; stream syncs and uploads logged in order; maps handed out and kept in view.
class FakeGpuBackend final : public GpuBackend {
 public:
  std::size_t buffers_created = 0;
  std::vector<std::size_t> buffer_counts;  // element count of each buffer created
  std::vector<std::string> events;         // "sync", "write <n>"
  // The raw pointers stay usable only as long as the owners keep the maps alive.
  std::vector<FakeGpuMap*> maps;           // owned by whoever asked for them

  bool metal_available() override { return true; }
  std::unique_ptr<GpuStream> stream_new() override { return std::make_unique<GpuStream>(*this); }
  void stream_sync(GpuStream&) override { events.emplace_back("sync"); }
  std::unique_ptr<GpuBuffer> buffer_new(GpuStream&, std::size_t element_size, std::size_t count) override {
    ++buffers_created;
    buffer_counts.push_back(count);
    return std::make_unique<HostBuffer>(element_size, count);
  }
  void buffer_write_points(GpuBuffer& buffer, std::span<const core::Point> points) override {
    auto& host = static_cast<HostBuffer&>(buffer);
    // Checked before the copy, so a rejected write changes neither the bytes, the length nor the
    // event log.
    if (points.size() > host.capacity()) throw std::logic_error("write past the buffer's capacity");
    if (!points.empty()) std::memcpy(host.bytes().data(), points.data(), points.size() * sizeof(core::Point));
    // A write starts at the first element and sets the length, so writing 3 points after 10 leaves
    // a length of 3, and an empty write logs "write 0".
    host.set_len(points.size());
    events.push_back("write " + std::to_string(points.size()));
  }
  std::unique_ptr<GpuMap> map_new(GpuStream&) override {
    auto map = std::make_unique<FakeGpuMap>();
    maps.push_back(map.get());
    return map;
  }
};

}  // namespace corvane::reg::fixtures
