// The four-level map on the device: cells of 0.5, 1, 2 and 4 times the base resolution, kept
// by the host in key order (binning, pooling, merge and eviction are the CPU four-level map's
// own computations), with a hash index per level and a plane fit per stored cell built on the
// device after each insertion, and a per-point plane query from the finest level up.
//
// Rules the map keeps:
// - An insertion is committed without waiting; the next insertion and every query wait for it
//   first, whatever stream they come on.
// - Fits of neighbourhoods around keys without a stored cell are cached between queries: a
//   query reads only entries of earlier queries since the last insertion. The generation that
//   tags them never wraps onto the reserved flag values: the cache is cleared instead.
// The map has no lock: its owner serialises every call.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "corvane_core/geometry/pose.h"
#include "corvane_core/result.h"
#include "corvane_metal/compute_pass.h"
#include "corvane_metal/records.h"
#include "corvane_metal/stream.h"
#include "corvane_reg/plane_match.h"

namespace corvane::metal {

class GpuMultiresMap {
 public:
  static constexpr std::size_t kLevels = 4;
  // The largest capacity whose tables fit the device's 32-bit indices.
  static constexpr std::uint64_t kMaxCapacity = std::uint64_t{1} << 32;

  // An empty map. Fails on a capacity below 4 or above kMaxCapacity, a base resolution that is
  // not finite and positive, and on platform failures.
  static core::Result<GpuMultiresMap> create(Stream& stream, std::uint64_t capacity, float resolution,
                                             float sensitivity);

  // Inserts the first len() points of `cloud` (LiDAR frame) placed by the pose. Reports 0 ms:
  // the device work is not waited for.
  core::Result<double> add(Stream& stream, const Buffer& cloud, const Eigen::Vector3d& translation,
                           const core::Quaternion& rotation, std::uint32_t scan);
  // Replaces `out` by every point that found a plane, in cloud order: the point as stored in the
  // cloud and the world plane n . y + d = 0. `planes` is regrown to a record per point when it
  // is smaller. GPU milliseconds.
  core::Result<double> planes(Stream& stream, const Buffer& cloud, const core::Pose& pose, const core::Pose& extrinsic,
                              std::vector<reg::PlaneMatch>& out, Buffer& planes);

  // Cells stored in all levels.
  std::uint32_t len() const;

  // Stored cells of a level in key order, and the fit of each (valid once the insertion that
  // stored them has completed).
  std::span<const Cell> cells(std::size_t level) const;
  std::span<const Fit> fits(std::size_t level) const;
  std::uint64_t level_capacity(std::size_t level) const { return levels_[level].capacity; }
  std::uint32_t table_cap() const { return table_cap_; }
  std::uint32_t generation() const { return generation_; }
  std::uint32_t epoch() const { return epoch_; }
  std::span<const std::uint32_t> fit_cache_flags() const { return fc_flags_.elements<const std::uint32_t>(); }
  bool insertion_pending() const { return pending_ != nullptr; }
  // Waits for the pending insertion, if any.
  void complete_pending();
  // Moves the query generation (tests of its wrap).
  void set_generation(std::uint32_t generation) { generation_ = generation; }

 private:
  struct Level {
    std::array<Buffer, 2> cells;
    int active = 0;
    std::uint32_t size = 0;
    std::uint64_t capacity = 0;
    Buffer fits;
    Buffer table;
  };

  GpuMultiresMap(std::vector<Level> levels, Buffer fc_flags, Buffer fc_keys, Buffer fc_fits, std::uint32_t table_cap,
                 float resolution, float sensitivity)
      : levels_(std::move(levels)),
        fc_flags_(std::move(fc_flags)),
        fc_keys_(std::move(fc_keys)),
        fc_fits_(std::move(fc_fits)),
        table_cap_(table_cap),
        resolution_(resolution),
        sensitivity_(sensitivity) {}

  core::Status encode_index(Stream& stream);
  void next_generation();

  std::vector<Level> levels_;  // kLevels
  Buffer fc_flags_;
  Buffer fc_keys_;
  Buffer fc_fits_;
  std::unique_ptr<ComputePass> pending_;
  std::uint32_t table_cap_ = 2;
  std::uint32_t generation_ = 0;
  std::uint32_t epoch_ = 0;
  float resolution_ = 0.5f;
  float sensitivity_ = 10.0f;
  std::vector<std::uint32_t> evict_scratch_;
  std::vector<std::uint8_t> evict_marks_;
};

}  // namespace corvane::metal
