// Scan registration: map-only and empty-map rules, buffer kinds, the GPU path's plumbing,
// the execution-mode log and the output state.

#include "corvane_reg/registration.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "corvane_core/log.h"
#include "corvane_localmap/map_fixtures.h"

#include "fake_gpu.h"
#include "scan_fixtures.h"

namespace corvane::reg {
namespace {

using localmap::fixtures::flat_patch;
using localmap::fixtures::room_scan;

// Heap-allocated registration with default config and identity poses. The map starts empty, so the
// first scan a test hands in takes the empty-map branch unless the test fills the map or moves
// through a map-only scan first.
std::unique_ptr<Registration> make_registration(bool multi = false) {
  localmap::MapSettings settings;
  settings.capacity = 100000;
  settings.multi_resolution = multi;
  return std::make_unique<Registration>(
      registration_new(*localmap::make_local_map(settings), core::Config{}, core::Pose{}, core::Pose{}));
}

// Pose and extrinsic both differ from identity in rotation and in translation. A placement that
// drops the extrinsic or composes the two in the wrong order therefore lands visibly elsewhere.
NavState placed_state() {
  NavState s = state_default();
  s.orientation = quat_exp(Vec3(0.05, -0.02, 0.6));
  s.position = Vec3(2.0, -1.0, 0.5);
  s.extrinsic_rotation = quat_exp(Vec3(0.0, 0.1, 0.0));
  s.extrinsic_translation = Vec3(0.1, 0.0, 0.2);
  return s;
}

// Distance of the world point of LiDAR point x (through `pose`) to the map's plane there.
double plane_distance(const localmap::LocalMap& map, const core::Pose& pose, const core::Point& x) {
  // Same chain as a registered scan: rotate the LiDAR point, then shift it into the world. The
  // lookup takes the point in single precision, but the distance n·y + d is evaluated in double so
  // that millimetre bounds stay meaningful.
  const Vec3 y = pose.translation + quat_to_matrix(pose.rotation) * Vec3(x.x, x.y, x.z);
  const auto plane = map.find_plane(y.cast<float>());
  // No plane counts as infinitely far. Such a point fails an upper bound, as it should in the
  // placement checks, but it satisfies a lower bound.
  if (!plane) return INFINITY;
  return std::abs(plane->normal.cast<double>().dot(y) + plane->d);
}

// Compares the full name. A nested stage such as "ekf_correct/model/planes" does not stand in for
// its parent "ekf_correct"; each needs its own entry.
bool has_timer(const core::StageTimers& t, std::string_view name) {
  for (const auto& e : t.entries()) {
    if (e.name == name) return true;
  }
  return false;
}

// With nothing to match against, the scan skips the correction and goes straight into the map. The
// state must come out bit for bit as it went in, hence the exact comparisons instead of
// tolerances.
TEST(RegisterScan, EmptyMapScanIsInsertedAtThePropagatedPoseAcknowledgedAndReported) {
  auto reg = make_registration();
  reg->filter.state = placed_state();
  const NavState before = reg->filter.state;
  auto [tx, rx] = sync::Channel<std::uint64_t>::unbounded();
  std::mt19937 rng(1);
  const PointBuffer points = room_scan(rng, 4000, 4.0f);
  core::StageTimers timers;

  const auto out = register_scan(*reg, {points, core::Pose{}, 1.0, 42, false}, &tx, timers, nullptr);
  ASSERT_TRUE(out.has_value());
  const Registered* registered = *out ? &**out : nullptr;
  ASSERT_NE(registered, nullptr);
  EXPECT_EQ(registered->pose.translation.x(), filter_lidar_pose(reg->filter).translation.x());
  EXPECT_EQ(reg->filter.state.position, before.position);
  EXPECT_EQ(reg->filter.state.orientation, before.orientation);
  // The absent timer shows that the correction was skipped, not merely run without effect on the
  // state.
  EXPECT_FALSE(has_timer(timers, "ekf_correct"));
  EXPECT_TRUE(has_timer(timers, "map_update"));
  // Ties the reported pose to the stored points: a scan point moved by that pose has to fall on a
  // plane of the map just built, within 3 cm.
  EXPECT_LT(plane_distance(reg->map, registered->pose, std::get<RamPoints>(points)[7]), 0.03);

  // The channel holds the scan's id once. The second receive finds it empty, so a scan is not
  // acknowledged twice.
  EXPECT_EQ(rx.try_recv().value(), 42u);
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(RegisterScan, MapOnlyScanIsPlacedAtTheFilterLidarPoseWithoutAcknowledgement) {
  auto reg = make_registration();
  reg->filter.state = placed_state();
  auto [tx, rx] = sync::Channel<std::uint64_t>::unbounded();
  const PointBuffer points = flat_patch(0.0f, 0.0f, -1.5f, 4.0f, 41);
  core::Pose extrinsic;
  // An extrinsic unlike the one in the filter state, so that the two candidate placements lie
  // apart and the last two checks can tell which one was used.
  extrinsic.translation.x() = 0.5;
  core::StageTimers timers;

  const auto out = register_scan(*reg, {points, extrinsic, 1.0, 7, true}, &tx, timers, nullptr);
  ASSERT_TRUE(out.has_value());
  // The outer value reports success, the inner one is empty: a map-only scan yields no registered
  // pose, and that is not an error.
  EXPECT_FALSE(out->has_value());
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_FALSE(reg->map.is_empty());
  const core::Point& x = std::get<RamPoints>(points)[300];
  // Placed through the filter's LiDAR pose the point meets the map to 1 mm; placed through the
  // request's extrinsic alone it misses by more than 10 cm or finds no plane at all.
  EXPECT_LT(plane_distance(reg->map, filter_lidar_pose(reg->filter), x), 1e-3);
  EXPECT_GT(plane_distance(reg->map, extrinsic, x), 0.1);
}

// On the CPU path the text tells which step met the buffer first. A full registration against an
// empty map reaches the insertion and reports add_to_map; the other two cases report the backend's
// general text. The GPU path has one text for all three.
TEST(RegisterScan, BufferOfTheWrongKindFailsWithTheBackendsText) {
  struct Case {
    bool gpu_path;
    bool map_only;
    bool map_empty;
    const char* error;
  };
  const Case cases[] = {
      {false, true, true, "CPU backend requires RAM buffer"},
      {false, false, false, "CPU backend requires RAM buffer"},
      {false, false, true, "CPU add_to_map called with non-RAM buffer"},
      {true, true, true, "Metal backend requires Metal buffer"},
      {true, false, false, "Metal backend requires Metal buffer"},
      {true, false, true, "Metal backend requires Metal buffer"},
  };
  for (const Case& c : cases) {
    std::mt19937 rng(2);
    const std::vector<core::Point> scan = room_scan(rng, 1000, 4.0f);
    auto reg = make_registration();
    localmap::LocalMap gpu_map(100000, 3, 0.5f, 10.0f);
    // Fills the map of the path under test, and has to happen before gpu_map is moved into the
    // device map below. Scan 1 goes in here, so the registered scan is number 2.
    if (!c.map_empty) (c.gpu_path ? gpu_map : reg->map).add(scan, core::Pose{}, 1, false);
    fixtures::FakeGpuBackend backend;
    fixtures::FakeGpuMap device_map(std::move(gpu_map));
    const auto stream = backend.stream_new();
    const GpuPath gpu{*stream, device_map};
    // Each path gets the buffer kind of the other.
    const PointBuffer points = c.gpu_path ? PointBuffer(scan) : PointBuffer(fixtures::host_points(scan));
    core::StageTimers timers;
    const auto out =
        register_scan(*reg, {points, core::Pose{}, 1.0, 2, c.map_only}, nullptr, timers, c.gpu_path ? &gpu : nullptr);
    ASSERT_FALSE(out.has_value()) << c.error;
    EXPECT_EQ(out.error().message, c.error);
  }
}

// Three scans through one registration: the first fills the empty device map, the second is
// corrected against it from a displaced state, the third is smaller. A CPU twin repeats the first
// two for comparison.
TEST(RegisterScan, GpuPathQueriesAndInsertsThroughTheBackend) {
  auto reg = make_registration();
  fixtures::FakeGpuBackend backend;
  fixtures::FakeGpuMap device_map(localmap::LocalMap(100000, 3, 0.5f, 10.0f));
  const auto stream = backend.stream_new();
  const GpuPath gpu{*stream, device_map};
  std::mt19937 rng(4);
  const std::vector<core::Point> scan = room_scan(rng, 3000, 5.0f);
  const PointBuffer points = fixtures::host_points(scan);

  core::StageTimers first;
  // The id exceeds 32 bits on purpose. The device map receives its low half: 2^32 + 5 arrives as
  // 5.
  ASSERT_TRUE(register_scan(*reg, {points, core::Pose{}, 1.0, (1ull << 32) + 5, false}, nullptr, first, &gpu));
  ASSERT_EQ(device_map.inserts.size(), 1u);
  EXPECT_EQ(device_map.inserts[0].scan, 5u);
  EXPECT_EQ(device_map.inserts[0].rotation, QuatWxyz(1.0, 0.0, 0.0, 0.0));
  // An empty map is not queried, so the first scan leaves no query behind and the queries counted
  // later belong to the second.
  EXPECT_TRUE(device_map.query_rotations.empty());

  const NavState truth = reg->filter.state;
  reg->filter.state = fixtures::offset_state(truth, 0.05, 1.0);
  core::StageTimers second;
  const auto out = register_scan(*reg, {points, core::Pose{}, 2.0, 6, false}, nullptr, second, &gpu);
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(device_map.query_rotations.empty());
  // Each query carries the rotation of one iterate, so their number is bounded by the iteration
  // limit plus one.
  EXPECT_LE(device_map.query_rotations.size(), reg->max_iter + 1);
  // In single precision 1.7f * 3000.0f rounds to exactly 5100, so ceil leaves room for 5100
  // planes. Evaluated in double, the product would lie just above 5100 and ceil would give 5101.
  EXPECT_EQ(device_map.planes_capacity[0], static_cast<std::size_t>(std::ceil(1.7f * 3000.0f)));
  EXPECT_EQ(reg->gpu_planes->element_size(), 32u);
  // Scalar first: the last iterate's orientation is w, x, y, z.
  const Quaternion q = reg->filter.state.orientation;
  // The absolute value is needed because q and -q are the same rotation. Were the order x, y, z,
  // w, a near-identity rotation would show a value near 0 here instead of 1.
  EXPECT_NEAR(std::abs(device_map.query_rotations.back()[0]), 1.0, 1e-3);
  EXPECT_NEAR(std::abs(q.w()), 1.0, 1e-3);
  EXPECT_TRUE(has_timer(second, "ekf_correct/model/planes/gpu"));
  EXPECT_TRUE(has_timer(second, "map_update/gpu"));

  // The same scans on the CPU path end at the same pose: the backend computes like the CPU map.
  auto cpu = make_registration();
  core::StageTimers cpu_timers;
  const PointBuffer ram = scan;
  ASSERT_TRUE(register_scan(*cpu, {ram, core::Pose{}, 1.0, 5, false}, nullptr, cpu_timers, nullptr));
  cpu->filter.state = fixtures::offset_state(truth, 0.05, 1.0);
  ASSERT_TRUE(register_scan(*cpu, {ram, core::Pose{}, 2.0, 6, false}, nullptr, cpu_timers, nullptr));
  EXPECT_LT((cpu->filter.state.position - reg->filter.state.position).norm(), 1e-9);
  EXPECT_LT(fixtures::rotation_error_deg(cpu->filter.state.orientation, reg->filter.state.orientation), 1e-7);
  // Guards the comparison above: two paths that both left the prior untouched would agree as well.
  // The state has to have moved by more than 1 cm of the 5 cm offset.
  EXPECT_GT((reg->filter.state.position - fixtures::offset_state(truth, 0.05, 1.0).position).norm(), 0.01);

  // A smaller scan reuses the planes buffer.
  const std::size_t created = backend.buffers_created;
  const PointBuffer fewer = fixtures::host_points(std::vector<core::Point>(scan.begin(), scan.begin() + 1000));
  core::StageTimers third;
  ASSERT_TRUE(register_scan(*reg, {fewer, core::Pose{}, 3.0, 7, false}, nullptr, third, &gpu));
  EXPECT_EQ(backend.buffers_created, created);
}

TEST(RegisterScan, CorrespondenceListGrowsAndTheStagesAreRecorded) {
  auto reg = make_registration();
  std::mt19937 rng(5);
  const PointBuffer points = room_scan(rng, 2001, 4.0f);
  core::StageTimers timers;
  // Map-only first, so that the second scan finds a map and runs the correction. Both calls share
  // one set of timers.
  ASSERT_TRUE(register_scan(*reg, {points, core::Pose{}, 1.0, 1, true}, nullptr, timers, nullptr));
  ASSERT_TRUE(register_scan(*reg, {points, core::Pose{}, 2.0, 2, false}, nullptr, timers, nullptr));
  // 1.5 times 2001 points is 3001.5, rounded up to 3002. The bound is a minimum because a vector
  // may reserve more than requested.
  EXPECT_GE(reg->correspondences.capacity(), 3002u);
  EXPECT_TRUE(has_timer(timers, "ekf_correct"));
  EXPECT_TRUE(has_timer(timers, "ekf_correct/model/planes"));
  // Both insertions recorded their cost for the map-update stage, alternating the modes.
  const auto update = reg->selector->entry(core::StageKey::MapUpdate);
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(update->single_core.count + update->multi_core.count, 2u);
}

TEST(RegisterScan, MapUpdateFollowsTheSelectorAndRecordsItsCost) {
  std::mt19937 rng(4);
  const PointBuffer points = room_scan(rng, 2000, 5.0f);
  const struct {
    bool multi_resolution;
    core::ExecutionPolicy policy;
    std::uint64_t single_samples, multi_samples;  // after four insertions
  } cases[] = {
      {false, core::ExecutionPolicy::Auto, 2, 2},        // alternates, starting single-core
      {false, core::ExecutionPolicy::SingleCore, 0, 0},  // fixed policies record nothing
      {true, core::ExecutionPolicy::Auto, 0, 0},         // the four-level map reports no cost
  };
  for (const auto& c : cases) {
    localmap::MapSettings settings;
    settings.capacity = 1024;
    settings.multi_resolution = c.multi_resolution;
    core::Config config;
    // Twenty samples per mode are out of reach with four insertions, so Auto keeps alternating:
    // single, multi, single, multi gives two samples each.
    config.intake.parallelism.decision_samples_per_mode = 20;
    config.intake.parallelism.execution_mode = c.policy;
    config.intake.parallelism.decision_threshold_stddevs = 2.0;
    auto reg = std::make_unique<Registration>(
        registration_new(*localmap::make_local_map(settings), config, core::Pose{}, core::Pose{}));
    log::CapturingSink sink;
    core::StageTimers timers;
    for (std::uint64_t s = 1; s <= 4; ++s) {
      // Map-only scans keep the correction out of the test, leaving the map update as the stage
      // under observation.
      ASSERT_TRUE(register_scan(*reg, {points, core::Pose{}, 1.0, s, true}, nullptr, timers, nullptr));
    }
    EXPECT_EQ(sink.count("map update: using"), 0u);  // too few samples for a decision
    EXPECT_EQ(reg->map.current_scan(), 4u);
    EXPECT_FALSE(reg->map.is_empty());
    const auto entry = reg->selector->entry(core::StageKey::MapUpdate);
    // A stage that never recorded a cost may have no entry; that counts as zero samples, as the
    // fixed policies and the four-level map expect.
    const std::uint64_t single = entry ? entry->single_core.count : 0;
    const std::uint64_t multi = entry ? entry->multi_core.count : 0;
    EXPECT_EQ(single, c.single_samples);
    EXPECT_EQ(multi, c.multi_samples);
  }
}

// Alternating from single-core, runs 0 to 3 cost 100, 11, 102 and 13: two samples per mode with
// means of 101 and 12, far beyond the threshold. Runs 4 and 5 follow the decision and must not log
// it again.
TEST(SharedSelector, RunStageLogsTheDecisionOnce) {
  log::CapturingSink sink;
  SharedSelector shared(core::ExecutionModeSelector(2, core::ExecutionPolicy::Auto, 2.0));
  for (int k = 0; k < 6; ++k) {
    core::run_stage(shared, core::StageKey::MapUpdate, kRegistrationTarget,
                    [&](bool multi) { return core::StageCost::measured(multi ? 10.0 + k : 100.0 + k); });
  }
  EXPECT_EQ(sink.count("map update: using MultiCore (", log::Level::Info), 1u);
  EXPECT_TRUE(shared.use_multi_core(core::StageKey::MapUpdate));
}

TEST(OutputState, QuaternionsLeaveOnTheNearestRotation) {
  auto reg = make_registration();
  // The lengths lie on both sides of one: about 1.21 here and 0.70 for the extrinsic. Both have to
  // be scaled to unit length in the output.
  reg->filter.state.orientation =
      Quaternion::from_xyzw(Eigen::Vector4d(0.1, 0.2, -0.1, 0.9) * 1.3);  // not of unit length
  reg->filter.state.extrinsic_rotation = Quaternion::from_xyzw(Eigen::Vector4d(0.0, 0.0, 0.3, 0.95) * 0.7);
  reg->imu.last_angular_velocity = Vec3(0.1, 0.2, 0.3);
  const OutputState out = current_output_state(*reg);
  EXPECT_NEAR(out.orientation.xyzw().norm(), 1.0, 1e-12);
  EXPECT_NEAR(out.extrinsic_rotation.xyzw().norm(), 1.0, 1e-12);
  // Scaling a quaternion must not turn it, so the output is compared with the normalized input.
  // The angular velocity passes through unchanged.
  EXPECT_LT(fixtures::rotation_error_deg(out.orientation, reg->filter.state.orientation.normalized()), 1e-9);
  EXPECT_EQ(out.angular_velocity, Vec3(0.1, 0.2, 0.3));
}

}  // namespace
}  // namespace corvane::reg
