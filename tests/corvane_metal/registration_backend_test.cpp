/*
 * Drives the registration backend's maps on the emulated device through the interface that
 * registration uses: create a stream and a map, upload a cloud, insert it, then query planes.
 * Insertion comes before a useful query, since an empty map yields no planes. One test follows a
 * map's length, rebuilding and timings through these calls, and another repeats them after the
 * exit handler has run. The last builds the same multi-resolution map on the CPU and compares cell
 * counts and planes point by point.
 */
#include "corvane_metal/registration_backend.h"

#include <vector>

#include <gtest/gtest.h>

#include "corvane_localmap/local_map.h"
#include "corvane_reg/plane_correspondence.h"

#include "emulation_scope.h"
#include "map_fixtures.h"

namespace corvane::metal {
namespace {

// Settings for a map with one resolution. The capacity is a parameter because the tests also ask
// for 8, and for 0, which init must refuse.
reg::GpuMapSettings single(std::uint64_t capacity = 4096) {
  reg::GpuMapSettings s;
  s.capacity = capacity;
  s.resolution = testing::kResolution;
  s.min_dist = 0.25f * s.resolution;
  return s;
}

// A slightly tilted floor, z = 0.05 + 0.02x, rising from 0.03 at x = -1 to about 0.11 at x = 3.
// The loops add up float steps, so the number of points depends on rounding; use size() instead of
// a computed count.
std::vector<core::Point> floor_points() {
  std::vector<core::Point> out;
  for (float x = -1.0f; x <= 3.0f; x += 0.1f) {
    for (float y = -1.0f; y <= 1.0f; y += 0.1f) out.push_back({x, y, 0.05f + 0.02f * x, 1, 0});
  }
  return out;
}

struct Device {
  // Must stay declared before the stream, whose initialiser uses it: members are initialised in
  // order of declaration.
  reg::GpuBackend& backend = registration_backend();
  std::unique_ptr<reg::GpuStream> stream = backend.stream_new();

  std::unique_ptr<reg::GpuBuffer> upload(const std::vector<core::Point>& points) {
    // The buffer is sized in elements, one for each point, not in bytes.
    auto b = backend.buffer_new(*stream, sizeof(core::Point), points.size());
    backend.buffer_write_points(*b, points);
    return b;
  }
};

const Eigen::Vector3d kZero = Eigen::Vector3d::Zero();
// The scalar part comes first in this type.
const reg::QuatWxyz kIdentity(1.0, 0.0, 0.0, 0.0);

TEST(RegistrationBackend, DeviceOnlyWhenOneIsSelected) {
  {
    testing::EmulationScope emulation;
    EXPECT_TRUE(registration_backend().metal_available());
  }
  // The scope has ended, so the platform's own device counts again. The check applies only where
  // there is none.
  if (!metal_system_device()) {
    EXPECT_FALSE(registration_backend().metal_available());
  }
}

// Per map: length 0 until an insertion stores a voxel, init-if-empty builds only then, timings
// once a call reported one, and another pipeline's map untouched.
TEST(RegistrationBackend, MapEntryPoints) {
  testing::EmulationScope emulation;
  Device dev;
  auto map = dev.backend.map_new(*dev.stream);
  auto other = dev.backend.map_new(*dev.stream);
  EXPECT_EQ(map->len(), 0u);
  EXPECT_FALSE(map->last_timings());
  EXPECT_TRUE(map->init_if_empty(*dev.stream, single()));
  EXPECT_EQ(map->len(), 0u);
  // Still true the second time: a map that was initialised but stores nothing counts as empty and
  // is built again.
  EXPECT_TRUE(map->init_if_empty(*dev.stream, single()));

  const auto points = floor_points();
  auto cloud = dev.upload(points);
  auto planes = dev.backend.buffer_new(*dev.stream, sizeof(reg::PlaneMatch), 1);
  std::vector<reg::PlaneMatch> out;
  // A query on the empty map gives no planes but still reports its time, stored as the first of
  // the pair; the second, for insertions, stays 0.
  const double query_ms = map->planes(*dev.stream, *cloud, kZero, kIdentity, kZero, kIdentity, out, *planes);
  EXPECT_TRUE(out.empty());
  const auto after_query = map->last_timings();
  ASSERT_TRUE(after_query);
  EXPECT_EQ(after_query->first, query_ms);
  EXPECT_EQ(after_query->second, 0.0);

  // A quaternion of length 2 instead of 1 that stands for no rotation. The query with kIdentity
  // further down must still find planes for over half of the cloud.
  const double add_ms = map->add_scan(*dev.stream, *cloud, kZero, reg::QuatWxyz(2.0, 0.0, 0.0, 0.0), 1);
  EXPECT_GT(map->len(), 0u);
  EXPECT_EQ(map->last_timings()->second, add_ms);
  // The map now holds voxels, so the request is turned down. A length above 8 shows that the
  // smaller capacity was not applied.
  EXPECT_FALSE(map->init_if_empty(*dev.stream, single(8)));
  EXPECT_GT(map->len(), 8u);
  EXPECT_EQ(other->len(), 0u);

  // The output buffer, one record for the whole cloud, is regrown to the cloud's size.
  map->planes(*dev.stream, *cloud, kZero, kIdentity, kZero, kIdentity, out, *planes);
  EXPECT_GE(planes->capacity(), points.size());
  EXPECT_GT(out.size(), points.size() / 2);

  auto refused = dev.backend.map_new(*dev.stream);
  EXPECT_THROW(refused->init(*dev.stream, single(0)), std::runtime_error);
  // The refused init leaves this map without storage, so inserting is an error in the order of
  // calls and raises a different exception type from the bad capacity.
  EXPECT_THROW(refused->add_scan(*dev.stream, *cloud, kZero, kIdentity, 1), std::logic_error);
}

// After the exit handler a map is empty and stays so; nothing fails.
TEST(RegistrationBackend, MapsAreEmptyAfterTheExitHandler) {
  testing::EmulationScope emulation;
  Device dev;
  auto map = dev.backend.map_new(*dev.stream);
  map->init(*dev.stream, single());
  auto cloud = dev.upload(floor_points());
  map->add_scan(*dev.stream, *cloud, kZero, kIdentity, 1);
  ASSERT_GT(map->len(), 0u);

  // Called directly in place of a real process exit. The loop then checks a map filled before the
  // call and one created after it.
  release_maps_at_exit();
  auto later = dev.backend.map_new(*dev.stream);
  for (reg::GpuMap* m : {map.get(), later.get()}) {
    EXPECT_EQ(m->len(), 0u);
    // Before the handler an empty map answered true here; now it must refuse to build although its
    // length is 0.
    EXPECT_FALSE(m->init_if_empty(*dev.stream, single()));
    EXPECT_EQ(m->add_scan(*dev.stream, *cloud, kZero, kIdentity, 2), 0.0);
    auto planes = dev.backend.buffer_new(*dev.stream, sizeof(reg::PlaneMatch), 4096);
    // Starts with three records, so finding it empty afterwards shows that the query cleared it.
    std::vector<reg::PlaneMatch> out(3);
    EXPECT_EQ(m->planes(*dev.stream, *cloud, kZero, kIdentity, kZero, kIdentity, out, *planes), 0.0);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(m->len(), 0u);
  }
}

// The four-level map on the device: its length counts the cells of every level, and its
// planes are the CPU map's up to rounding (32-bit eigenvalues on the device).
TEST(RegistrationBackend, MultiResolutionMapAgreesWithTheCpuMap) {
  testing::EmulationScope emulation;
  Device dev;
  auto map = dev.backend.map_new(*dev.stream);
  reg::GpuMapSettings s = single();
  s.multi_resolution = true;
  map->init(*dev.stream, s);
  const auto points = floor_points();
  auto cloud = dev.upload(points);
  map->add_scan(*dev.stream, *cloud, kZero, kIdentity, 1);
  auto planes = dev.backend.buffer_new(*dev.stream, sizeof(reg::PlaneMatch), 1);
  std::vector<reg::PlaneMatch> out;
  map->planes(*dev.stream, *cloud, kZero, kIdentity, kZero, kIdentity, out, *planes);
  EXPECT_GE(planes->capacity(), points.size());

  // Resolution, sensitivity and capacity are those given to the device, as cell counts and planes
  // can agree only for equal settings.
  localmap::LocalMap cpu(0, 3, s.resolution, s.sensitivity);
  ASSERT_TRUE(cpu.enable_multiresolution(s.capacity, s.sensitivity));
  cpu.add(points, core::Pose{}, 1, false);
  std::uint32_t cells = 0;
  for (const localmap::MultiresLevel& level : cpu.multi_resolution()->levels().levels) {
    cells += static_cast<std::uint32_t>(level.size());
  }
  EXPECT_EQ(map->len(), cells);
  const reg::MatchTransform identity{core::QuaternionF::identity(), Eigen::Vector3f::Zero(),
                                     core::QuaternionF::identity(), Eigen::Vector3f::Zero()};
  std::vector<reg::PlaneMatch> expected;
  // Points without a match are skipped and the rest keep the cloud's order. The comparison by
  // index below therefore also requires the device to return its matches in that order.
  for (const core::Point& p : points) {
    if (auto m = reg::plane_match_point(identity, cpu, p)) expected.push_back(*m);
  }
  EXPECT_FALSE(expected.empty());
  ASSERT_EQ(out.size(), expected.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Under identity transforms the coordinates pass through unchanged, so they are compared
    // exactly; only the plane itself gets a tolerance.
    EXPECT_EQ(out[i].x, expected[i].x);
    EXPECT_EQ(out[i].y, expected[i].y);
    EXPECT_EQ(out[i].z, expected[i].z);
    // The dot product of two unit normals is 1 when they point the same way. A flipped normal
    // would give -1 and fail.
    EXPECT_NEAR(out[i].nx * expected[i].nx + out[i].ny * expected[i].ny + out[i].nz * expected[i].nz, 1.0f, 1e-5f);
    EXPECT_NEAR(out[i].d, expected[i].d, 1e-5f);
  }
}

}  // namespace
}  // namespace corvane::metal
