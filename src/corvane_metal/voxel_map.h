// The single-resolution voxel map on the device: at most dist_cap voxels (a power of two) in a
// slot array, a hash table from voxel key to slot, and an eviction order of the slots.
//
// Rules the map keeps:
// - Slots [0, add_cursor) are the ones ever used; while the map is not full a new voxel takes
//   slot add_cursor.
// - A full map replaces voxels in eviction order (fewest points per scan since the last refresh
//   first). The order is recomputed after each insertion into a map that was already full, and
//   the eviction cursor then starts again at its front.
// - Within one insertion no slot is handed out twice: voxels the scan updates keep their slots,
//   new voxels take slots in key order (free ones first, then the eviction order), and an
//   eviction passes over every slot the same insertion claimed. A new voxel that finds no slot is
//   dropped with a warning. The slots chosen depend only on the scan and the map, never on the
//   order in which device threads run, and the host assignment chooses the same.
// - Between insertions the table maps every stored key to its slot.
// The map has no lock: its owner serialises every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "corvane_core/geometry/pose.h"
#include "corvane_core/result.h"
#include "corvane_metal/radix_sort.h"
#include "corvane_metal/records.h"
#include "corvane_metal/stream.h"
#include "corvane_reg/plane_match.h"

namespace corvane::metal {

struct VoxelMapSettings {
  std::uint64_t capacity = 1;
  std::uint8_t neighbour_code = 3;  // 0..3
  float resolution = 0.5f;
  float sensitivity = 10.0f;
  float min_dist = 0.125f;
  // The parity trace; unset: the environment switch decides.
  std::optional<bool> parity_trace;
};

// Where slots are assigned: on the device, on the host, or as the environment switch says at
// each insertion.
enum class SlotAssignment : std::uint8_t { environment, device, host };

class GpuVoxelMap {
 public:
  // The largest capacity whose slot and table indices fit the device's 32-bit indices.
  static constexpr std::uint64_t kMaxCapacity = std::uint64_t{1} << 30;

  // An empty map. Fails on a capacity of 0 or above kMaxCapacity, a neighbour code above 3, a
  // resolution or sensitivity that is not finite and positive, and on platform failures.
  static core::Result<GpuVoxelMap> create(Stream& stream, const VoxelMapSettings& settings);

  // Inserts the first len() points of `cloud` (LiDAR frame) placed by the pose; GPU
  // milliseconds. An empty cloud only sets the scan number.
  core::Result<double> add(Stream& stream, const Buffer& cloud, const Eigen::Vector3d& translation,
                           const core::Quaternion& rotation, std::uint32_t scan);

  // Appends to `out`, in cloud order, every point that found a plane: the point as stored in the
  // cloud and the world plane n . y + d = 0. `extrinsic` maps LiDAR points into the body,
  // `pose` the body into the world. `planes` must hold a record per point. GPU milliseconds.
  core::Result<double> planes(Stream& stream, const Buffer& cloud, const core::Pose& pose, const core::Pose& extrinsic,
                              std::vector<reg::PlaneMatch>& out, const Buffer& planes);

  // Slots in use.
  std::uint32_t len() const { return add_cursor_ < dist_cap_ ? add_cursor_ : dist_cap_; }

  void set_slot_assignment(SlotAssignment assignment) { assignment_ = assignment; }

  std::uint32_t dist_cap() const { return dist_cap_; }
  std::uint32_t table_cap() const { return table_cap_; }
  std::uint32_t add_cursor() const { return add_cursor_; }
  std::uint32_t lru_cursor() const { return lru_cursor_; }
  std::uint32_t scan_number() const { return scan_number_; }
  std::uint32_t nbtype() const { return nbtype_; }
  // The device's slot records, the key of each slot, and the slots in eviction order.
  std::span<const GpuVoxelDist> voxels() const { return dists_.elements<const GpuVoxelDist>().first(dist_cap_); }
  std::span<const std::int32_t> slot_keys() const { return dist_keys_.elements<const std::int32_t>().first(dist_cap_); }
  std::span<const std::uint32_t> eviction_order() const {
    return lru_mapping_.elements<const std::uint32_t>().first(dist_cap_);
  }

 private:
  struct Scratch {
    Buffer sorted_keys, sorted_indices, run_starts, run_ends, unique_keys, target_indices, update_flags, sorted_points,
        run_at;
  };

  GpuVoxelMap(Buffer table_keys, Buffer table_vals, Buffer dists, Buffer dist_keys, Scratch scratch, RadixSorter sorter,
              Buffer counters, Buffer lru_keys, Buffer lru_mapping, Buffer slot_claims)
      : table_keys_(std::move(table_keys)),
        table_vals_(std::move(table_vals)),
        dists_(std::move(dists)),
        dist_keys_(std::move(dist_keys)),
        scratch_(std::move(scratch)),
        sorter_(std::move(sorter)),
        counters_(std::move(counters)),
        lru_keys_(std::move(lru_keys)),
        lru_mapping_(std::move(lru_mapping)),
        slot_claims_(std::move(slot_claims)) {}

  core::Status reserve(Stream& stream, std::uint32_t n);
  std::uint32_t next_stamp();
  bool assign_on_host() const;
  // Both assignment passes over the runs on the host, into the shared buffers.
  void assign_slots_on_host(std::uint32_t runs, std::uint32_t stamp);
  void encode_assignment(ComputePass& pass, const BuildVoxelsParams& params, std::uint32_t stamp);
  void encode_merge(ComputePass& pass, const Buffer& cloud, const BuildVoxelsParams& params, bool score);
  void trace_parity(std::uint32_t n);

  Buffer table_keys_;
  Buffer table_vals_;
  Buffer dists_;
  Buffer dist_keys_;
  Scratch scratch_;
  RadixSorter sorter_;
  Buffer counters_;  // runs, add cursor, eviction cursor, updates, inserts, dropped
  Buffer lru_keys_;
  Buffer lru_mapping_;
  Buffer slot_claims_;  // per slot: the stamp of the insertion that last claimed it
  std::uint64_t scratch_cap_ = 0;
  std::uint32_t dist_cap_ = 1;
  std::uint32_t table_cap_ = 2;
  float resolution_ = 0.5f;
  float sensitivity_ = 10.0f;
  float min_dist_ = 0.125f;
  std::uint32_t scan_number_ = 0;
  std::uint32_t nbtype_ = 26;
  std::uint32_t add_cursor_ = 0;
  std::uint32_t lru_cursor_ = 0;
  std::uint32_t stamp_ = 0;
  bool parity_trace_ = false;
  SlotAssignment assignment_ = SlotAssignment::environment;
};

// The run check of the parity trace over sorted keys and the runs found in them: the first
// fault found, or nothing.
std::optional<std::string> check_runs(std::span<const std::int32_t> keys, std::span<const std::int32_t> unique_keys,
                                      std::span<const std::uint32_t> run_starts,
                                      std::span<const std::uint32_t> run_ends);

// Whether the parity trace runs after the insertion of this scan.
constexpr bool parity_trace_due(std::uint32_t scan) { return scan % 200 == 0 || (scan <= 600 && scan % 50 == 0); }

// A duration in the largest of s, ms, µs and ns in which it is at least 1, down to the
// nanosecond without trailing zeros ("1.25ms").
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace corvane::metal
