/*
 * Adapts this library's streams, buffers and voxel maps to the reg GPU interface, turning error
 * values into exceptions: a failed result becomes a runtime_error, a handle from another backend a
 * logic_error. A caller gets a stream and buffers from the backend, then a map, which throws on
 * scans and plane queries until init or init_if_empty has built its device state. That state sits
 * behind a mutex in an object the map owns and a process-wide registry watches through weak
 * pointers. The exit handler walks the registry, empties the live maps and marks them released,
 * and the map methods check that mark under the same mutex.
 */
#include "corvane_metal/registration_backend.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane_metal/multires_map.h"
#include "corvane_metal/stream.h"
#include "corvane_metal/voxel_map.h"

namespace corvane::metal {
namespace {

[[noreturn]] void raise(const core::Error& error) { throw std::runtime_error(error.message); }

// Unwraps a result by value, so that move-only payloads such as a Stream can be passed on; an
// error leaves through raise as an exception.
template <class T>
T take(core::Result<T> result) {
  if (!result) raise(result.error());
  return std::move(*result);
}

class MetalStream final : public reg::GpuStream {
 public:
  MetalStream(reg::GpuBackend& backend, Stream stream) : reg::GpuStream(backend), stream(std::move(stream)) {}
  Stream stream;
};

class MetalBuffer final : public reg::GpuBuffer {
 public:
  explicit MetalBuffer(Buffer buffer) : buffer(std::move(buffer)) {}
  std::size_t element_size() const override { return buffer.element_size(); }
  std::size_t capacity() const override { return buffer.capacity(); }
  std::size_t len() const override { return buffer.len(); }
  void set_len(std::size_t len) override { buffer.set_len(len); }
  Buffer buffer;
};

// The cast is checked because the interface type also admits streams made by another backend;
// those throw here instead of being read as the wrong type.
Stream& stream_of(reg::GpuStream& stream) {
  auto* s = dynamic_cast<MetalStream*>(&stream);
  if (s == nullptr) throw std::logic_error("stream of another GPU backend");
  return s->stream;
}

// Returns the wrapper rather than its inner Buffer, because MetalMap::planes may put a larger
// Buffer in its place.
MetalBuffer& buffer_of(reg::GpuBuffer& buffer) {
  auto* b = dynamic_cast<MetalBuffer*>(&buffer);
  if (b == nullptr) throw std::logic_error("buffer of another GPU backend");
  return *b;
}

const Buffer& buffer_of(const reg::GpuBuffer& buffer) { return buffer_of(const_cast<reg::GpuBuffer&>(buffer)).buffer; }

// One pipeline's map behind its lock: single-resolution or four-level.
struct MapState {
  std::mutex mutex;
  std::optional<GpuVoxelMap> device;
  std::optional<GpuMultiresMap> multires;
  bool released = false;  // by the exit handler: empty from then on
};

// Every live map, for the exit handler.
struct Registry {
  // Lock order is this mutex first, then a map's own, as in release_maps_at_exit. Taking this one
  // while holding a map's mutex could deadlock against the exit handler.
  std::mutex mutex;
  // Weak, so the registry does not keep the device memory of a destroyed map alive. Expired
  // entries are swept at each registration.
  std::vector<std::weak_ptr<MapState>> maps;
  bool released = false;
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives the exit handler
  return *r;
}

void register_map(const std::shared_ptr<MapState>& state) {
  static std::once_flag hook;
  // Registered once, with the first map. Exit handlers run in reverse order, so the release comes
  // before the destruction of static objects completed earlier than that.
  std::call_once(hook, [] { std::atexit(release_maps_at_exit); });
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  std::erase_if(r.maps, [](const std::weak_ptr<MapState>& m) { return m.expired(); });
  r.maps.push_back(state);
  // A map made after the release starts out released. The map's mutex is not needed yet: only its
  // constructor and the registry, locked here, can reach the state.
  if (r.released) state->released = true;
}

class MetalMap final : public reg::GpuMap {
 public:
  MetalMap() : state_(std::make_shared<MapState>()) { register_map(state_); }

  void init(reg::GpuStream& stream, const reg::GpuMapSettings& settings) override {
    {
      const std::lock_guard lock(state_->mutex);
      if (state_->released) return;
    }
    // Built outside the lock, swapped in under it.
    Built built = build(stream, settings);
    const std::lock_guard lock(state_->mutex);
    // The exit handler may have run while the map was being built; install checks released again
    // and then drops the new map. If build throws, this line is not reached and the previous map
    // stays in use.
    install(std::move(built));
  }

  bool init_if_empty(reg::GpuStream& stream, const reg::GpuMapSettings& settings) override {
    // The lock is held through the build, so two callers cannot both find the map empty and both
    // install one. A map that was initialised but holds no voxels counts as empty and is replaced.
    const std::lock_guard lock(state_->mutex);
    if (state_->released || len_locked() > 0) return false;
    install(build(stream, settings));
    return true;
  }

  double add_scan(reg::GpuStream& stream, const reg::GpuBuffer& cloud, const Eigen::Vector3d& translation,
                  const reg::QuatWxyz& rotation, std::uint32_t scan) override {
    const std::lock_guard lock(state_->mutex);
    // Tested before the two map kinds, because a released state has neither and would otherwise
    // end in the "Map not initialised" exception.
    if (state_->released) return 0.0;
    const core::Quaternion q = core::Quaternion::from_wxyz(rotation);
    double ms = 0.0;
    if (state_->device) {
      ms = take(state_->device->add(stream_of(stream), buffer_of(cloud), translation, q, scan));
    } else if (state_->multires) {
      ms = take(state_->multires->add(stream_of(stream), buffer_of(cloud), translation, q, scan));
    } else {
      throw std::logic_error("Map not initialised");
    }
    // Timings are atomics outside the locked state, so last_timings can read them without waiting
    // for a running GPU pass.
    add_ms_.store(ms, std::memory_order_release);
    return ms;
  }

  double planes(reg::GpuStream& stream, const reg::GpuBuffer& cloud, const Eigen::Vector3d& translation,
                const reg::QuatWxyz& rotation, const Eigen::Vector3d& extrinsic_translation,
                const reg::QuatWxyz& extrinsic_rotation, std::vector<reg::PlaneMatch>& out,
                reg::GpuBuffer& planes) override {
    const std::lock_guard lock(state_->mutex);
    out.clear();
    if (state_->released) return 0.0;
    const Buffer& points = buffer_of(cloud);
    double ms = 0.0;
    const core::Pose pose{core::Quaternion::from_wxyz(rotation), translation};
    const core::Pose extrinsic{core::Quaternion::from_wxyz(extrinsic_rotation), extrinsic_translation};
    MetalBuffer& target = buffer_of(planes);
    if (state_->device) {
      // The same count as GpuVoxelMap::planes computes, so a buffer grown here passes its capacity
      // check. Growing replaces the whole Buffer, and its old contents are gone.
      const std::size_t n = std::min(points.len(), points.capacity());
      if (target.buffer.capacity() < n) {
        target.buffer = take(buffer_new(stream_of(stream), sizeof(PointNormal), n));
      }
      ms = take(state_->device->planes(stream_of(stream), points, pose, extrinsic, out, target.buffer));
    } else if (state_->multires) {
      ms = take(state_->multires->planes(stream_of(stream), points, pose, extrinsic, out, target.buffer));
    } else {
      throw std::logic_error("Map not initialised");
    }
    planes_ms_.store(ms, std::memory_order_release);
    return ms;
  }

  std::uint32_t len() override {
    const std::lock_guard lock(state_->mutex);
    return len_locked();
  }

  std::optional<std::pair<double, double>> last_timings() override {
    // Zero stands for "nothing measured". With planes at 2.5 and add still 0.0 the result is (2.5,
    // 0.0). The two loads are separate, so the values may come from different scans.
    const double planes = planes_ms_.load(std::memory_order_acquire);
    const double add = add_ms_.load(std::memory_order_acquire);
    if (planes > 0.0 || add > 0.0) return std::make_pair(planes, add);
    return std::nullopt;
  }

 private:
  struct Built {
    std::optional<GpuVoxelMap> device;
    std::optional<GpuMultiresMap> multires;
  };

  static Built build(reg::GpuStream& stream, const reg::GpuMapSettings& settings) {
    Built built;
    if (settings.multi_resolution) {
      built.multires =
          take(GpuMultiresMap::create(stream_of(stream), settings.capacity, settings.resolution, settings.sensitivity));
      return built;
    }
    VoxelMapSettings s;
    s.capacity = settings.capacity;
    s.neighbour_code = settings.neighbour_code;
    s.resolution = settings.resolution;
    s.sensitivity = settings.sensitivity;
    s.min_dist = settings.min_dist;
    built.device = take(GpuVoxelMap::create(stream_of(stream), s));
    return built;
  }

  void install(Built built) {
    // The caller holds the state mutex. Both members are assigned, so a switch between single and
    // multi resolution also drops the map of the other kind.
    if (state_->released) return;
    state_->device = std::move(built.device);
    state_->multires = std::move(built.multires);
  }

  // For callers that already hold the state mutex: it is not recursive, so init_if_empty would
  // deadlock if it called len() instead.
  std::uint32_t len_locked() const {
    if (state_->released) return 0;
    if (state_->device) return state_->device->len();
    if (state_->multires) return state_->multires->len();
    return 0;
  }

  std::shared_ptr<MapState> state_;
  std::atomic<double> planes_ms_{0.0};
  std::atomic<double> add_ms_{0.0};
};

class MetalBackend final : public reg::GpuBackend {
 public:
  // The metal:: prefix picks the library function; the plain name would find this method and
  // recurse.
  bool metal_available() override { return metal::metal_available(); }

  std::unique_ptr<reg::GpuStream> stream_new() override {
    return std::make_unique<MetalStream>(*this, take(metal::stream_new()));
  }

  void stream_sync(reg::GpuStream& stream) override {
    if (auto done = stream_of(stream).sync(); !done) raise(done.error());
  }

  std::unique_ptr<reg::GpuBuffer> buffer_new(reg::GpuStream& stream, std::size_t element_size,
                                             std::size_t count) override {
    return std::make_unique<MetalBuffer>(take(metal::buffer_new(stream_of(stream), element_size, count)));
  }

  void buffer_write_points(reg::GpuBuffer& buffer, std::span<const core::Point> points) override {
    if (auto done = buffer_of(buffer).buffer.write_points(points); !done) raise(done.error());
  }

  // The stream is not used yet: the map has no device state until init or init_if_empty brings the
  // settings.
  std::unique_ptr<reg::GpuMap> map_new(reg::GpuStream&) override { return std::make_unique<MetalMap>(); }
};

}  // namespace

reg::GpuBackend& registration_backend() {
  static MetalBackend* backend = new MetalBackend;  // used until the process ends
  return *backend;
}

void release_maps_at_exit() {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  // Set under the lock that register_map takes, so a concurrent new map is either in the list
  // below or sees this flag.
  r.released = true;
  for (const std::weak_ptr<MapState>& weak : r.maps) {
    if (const std::shared_ptr<MapState> state = weak.lock()) {
      // Waits for a scan or query that is still running on this map before its buffers go.
      const std::lock_guard map_lock(state->mutex);
      state->device.reset();
      state->multires.reset();
      state->released = true;
    }
  }
}

void reset_map_release() {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  // Only later maps are affected; a map already marked released keeps its own flag.
  r.released = false;
}

}  // namespace corvane::metal
