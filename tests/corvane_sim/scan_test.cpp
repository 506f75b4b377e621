/*
 * Checks simulated LiDAR scans for geometry, timing, repeatability and clearance from the path.
 * The central idea is deskewing: points moved into the world with the sensor pose at their own
 * firing time should land on the surface seen by the previous scan, while a single pose per sweep
 * should leave a visible error. To measure this, to_world transforms the points, PlaneDistance
 * fits local planes to the reference scan, plane_distances samples the query scan against them,
 * and quantile condenses the distances into one number.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_map>

#include <Eigen/Eigenvalues>
#include <gtest/gtest.h>

#include "sim/lidar.h"
#include "sim/simulation.h"

namespace corvane::sim {
namespace {

// The path rests until 1.5 s and reaches full motion at 3 s. Tests choose scan indices by this: at
// ten sweeps a second, scans 0 and 5 are at rest and scan 40, starting at 4 s, is moving. The 32
// by 512 grid gives at most 16384 points.
SimConfig small_config(SceneKind scene, Profile profile) {
  SimConfig c;
  c.scene = scene;
  c.profile = profile;
  c.seed = 11;
  c.duration = 6.0;
  c.warp = {.stationary = 1.5, .ramp = 1.5};
  c.lidar.beams = 32;
  c.lidar.columns = 512;
  c.lidar.range_noise = 0.01;
  return c;
}

double quantile(std::vector<double> v, double q) {
  const auto at = v.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), at, v.end());
  return *at;
}

// Points of a scan in the world, each moved by the LiDAR pose at `time_of(point)`.
template <class TimeOf>
std::vector<Eigen::Vector3d> to_world(const Simulation& sim, const Scan& scan, TimeOf time_of) {
  std::vector<Eigen::Vector3d> out;
  // The pose is evaluated anew for each point, so time_of alone decides whether the sensor's
  // motion during the sweep is removed.
  for (const ScanPoint& p : scan.points) out.push_back(sim.lidar_pose(time_of(p)) * Eigen::Vector3d(p.x, p.y, p.z));
  return out;
}

// Distance of each query point to the plane fitted through its nearest reference points (a voxel hash).
class PlaneDistance {
 public:
  explicit PlaneDistance(std::vector<Eigen::Vector3d> reference) : points_(std::move(reference)) {
    for (std::size_t i = 0; i < points_.size(); ++i) cells_[key(cell(points_[i]))].push_back(i);
  }

  // Distance to the plane through the nearest reference points; none where they do not span a plane
  // (too few, or along one scan line).
  std::optional<double> operator()(const Eigen::Vector3d& q) const {
    // The candidate buffer is a member so that its memory is reused between queries. The const
    // operator therefore changes state, and one object must not be queried from two threads at
    // once.
    std::vector<std::pair<double, std::size_t>>& near = near_;
    near.clear();
    const Eigen::Vector3i c = cell(q);
    for (int dx = -1; dx <= 1; ++dx)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dz = -1; dz <= 1; ++dz) {
          // The 27 cells around the query contain every reference point within one cell width,
          // wherever the query lies in its own cell.
          const auto it = cells_.find(key(c + Eigen::Vector3i(dx, dy, dz)));
          if (it == cells_.end()) continue;
          for (const std::size_t i : it->second) near.emplace_back((points_[i] - q).squaredNorm(), i);
        }
    const std::size_t k = 10;
    if (near.size() < k) return std::nullopt;
    std::partial_sort(near.begin(), near.begin() + k, near.end());
    near.resize(k);
    // Beyond 0.5 m the searched block may miss nearer points, so a tenth neighbour farther away
    // than that is not accepted. The stored distances are squared, hence the squared limit.
    if (near.back().first > kCell * kCell) return std::nullopt;
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    for (const auto& [d, i] : near) mean += points_[i];
    mean /= static_cast<double>(near.size());
    Eigen::Matrix3d cov = Eigen::Matrix3d::Zero();
    // The sum is not divided by the number of points, because neither the eigenvectors nor the
    // ratio of eigenvalues depends on that factor.
    for (const auto& [d, i] : near) cov += (points_[i] - mean) * (points_[i] - mean).transpose();
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(cov);
    // Eigenvalues come in ascending order. On a plane the two larger ones are comparable; on a
    // line the middle one collapses. A patch spread 30 cm one way and 5 cm the other has a
    // variance ratio of 1/36, about 0.028, and is rejected.
    if (eig.eigenvalues()(1) < 0.05 * eig.eigenvalues()(2)) return std::nullopt;
    // The eigenvector of the smallest eigenvalue is the unit plane normal, so the dot product is
    // the distance itself.
    return std::abs(eig.eigenvectors().col(0).dot(q - mean));
  }

 private:
  static constexpr double kCell = 0.5;
  // Rounds down, not towards zero: -0.2 m belongs to cell -1. Truncation would put it in cell 0
  // and make the cells around the origin twice as wide.
  static Eigen::Vector3i cell(const Eigen::Vector3d& p) { return (p / kCell).array().floor().cast<int>(); }
  // The casts come before the products because a cell index of 30, only 15 m out, would already
  // overflow 32 bits with the first factor. Different cells may share a key, but distances are
  // computed from the real coordinates, so far points sort behind near ones.
  static std::int64_t key(const Eigen::Vector3i& c) {
    return (static_cast<std::int64_t>(c.x()) * 73856093) ^ (static_cast<std::int64_t>(c.y()) * 19349663) ^
           (static_cast<std::int64_t>(c.z()) * 83492791);
  }
  std::vector<Eigen::Vector3d> points_;
  std::unordered_map<std::int64_t, std::vector<std::size_t>> cells_;
  mutable std::vector<std::pair<double, std::size_t>> near_;
};

// Distances of (every eighth) query point to the reference surface, where it forms a plane.
std::vector<double> plane_distances(const std::vector<Eigen::Vector3d>& reference,
                                    const std::vector<Eigen::Vector3d>& query) {
  const PlaneDistance distance(reference);
  std::vector<double> d;
  for (std::size_t i = 0; i < query.size(); i += 8) {
    if (const auto e = distance(query[i])) d.push_back(*e);
  }
  // One in eight points is tried, so this asks that more than about a fifth of them find a plane.
  // Otherwise the quantiles could rest on a handful of points.
  EXPECT_GT(d.size(), query.size() / 40);
  return d;
}

TEST(Scan, StaticScansCoincideUpToTheRangeNoise) {
  for (const SceneKind scene : {SceneKind::Hall, SceneKind::Street, SceneKind::Corridor}) {
    SCOPED_TRACE(scene_name(scene));
    const Simulation sim(small_config(scene, Profile::Handheld));
    const Scan a = sim.scan(0), b = sim.scan(5);
    // Equal counts let index i stand for the same ray in both scans; the time and direction checks
    // below confirm the pairing.
    ASSERT_EQ(a.points.size(), b.points.size());
    ASSERT_GT(a.points.size(), 10000u);
    // Same rays at rest: the points differ only along their ray, by the difference of two noises.
    double sum2 = 0.0;
    for (std::size_t i = 0; i < a.points.size(); ++i) {
      const Eigen::Vector3d pa(a.points[i].x, a.points[i].y, a.points[i].z);
      const Eigen::Vector3d pb(b.points[i].x, b.points[i].y, b.points[i].z);
      ASSERT_EQ(a.points[i].t, b.points[i].t);
      ASSERT_LT((pa.normalized() - pb.normalized()).norm(), 1e-6);
      const double dr = pa.norm() - pb.norm();
      sum2 += dr * dr;
    }
    const double rms = std::sqrt(sum2 / static_cast<double>(a.points.size()));
    // Two independent noises of 1 cm differ by sqrt(2) cm, about 14.1 mm, in the root mean square.
    EXPECT_NEAR(rms, std::sqrt(2.0) * 0.01, 0.001);
  }
}

TEST(Scan, PosesAtEachPointTimeMapConsecutiveScansOntoEachOther) {
  for (const SceneKind scene : {SceneKind::Hall, SceneKind::Street, SceneKind::Corridor}) {
    for (const Profile profile : {Profile::Handheld, Profile::Vehicle}) {
      SCOPED_TRACE(std::string(scene_name(scene)) + "/" + std::string(profile_name(profile)));
      const Simulation sim(small_config(scene, profile));
      const std::size_t k = 40;  // in full motion
      const Scan a = sim.scan(k), b = sim.scan(k + 1);
      // Without real motion the skewed and deskewed results would look alike, and the comparison
      // below would mean nothing.
      ASSERT_GT(sim.state(1e-9 * static_cast<double>(a.stamp_ns)).velocity.norm(), 1.0);
      auto own_time = [&](const Scan& s) { return [&s](const ScanPoint& p) { return s.point_time(p); }; };
      const auto reference = to_world(sim, a, own_time(a));
      // Residuals of |N(0, 1 cm)|: median 0.67 cm, 90th percentile 1.6 cm (plus the plane fit's own noise).
      const auto deskewed = plane_distances(reference, to_world(sim, b, own_time(b)));
      EXPECT_LT(quantile(deskewed, 0.5), 0.009);
      EXPECT_LT(quantile(deskewed, 0.9), 0.03);
      // One pose for the whole sweep leaves the motion in the points.
      auto at_end = [](const Scan& s) {
        // Points fired first are misplaced the most: at 1 m/s they are off by about 10 cm, against
        // 1 cm of range noise.
        return [&s](const ScanPoint&) { return 1e-9 * static_cast<double>(s.end_ns); };
      };
      const auto skewed = plane_distances(reference, to_world(sim, b, at_end(b)));
      // Along the corridor a translation maps the walls onto themselves: nothing there shows the skew.
      if (scene != SceneKind::Corridor) {
        // The high quantile is compared because surfaces parallel to the motion hide the skew, so
        // it shows in only part of the points.
        EXPECT_GT(quantile(skewed, 0.95), 3 * quantile(deskewed, 0.95));
      }
    }
  }
}

TEST(Scan, ColumnsFireInOrderAcrossTheSweep) {
  LidarConfig lidar;
  lidar.columns = 1024;
  EXPECT_EQ(lidar.period_ns(), 100'000'000);
  EXPECT_EQ(lidar.column_time_ns(0), 0);
  EXPECT_EQ(lidar.column_time_ns(512), 50'000'000);
  // 1023 * 100,000,000 / 1024 is 99,902,343.75, and the fraction is dropped.
  EXPECT_EQ(lidar.column_time_ns(1023), 99'902'343);
  SimConfig config = small_config(SceneKind::Hall, Profile::Vehicle);
  config.lidar.columns = 1024;
  const Simulation sim(config);
  const Scan scan = sim.scan(30);
  EXPECT_EQ(scan.stamp_ns, 3'000'000'000);
  // A scan ends at its last column's firing time, not at the start of the next sweep.
  EXPECT_EQ(scan.end_ns, 3'099'902'343);
  // Beams of one column share a time, so equal neighbours are allowed; only a step backwards
  // fails.
  EXPECT_TRUE(std::is_sorted(scan.points.begin(), scan.points.end(),
                             [](const ScanPoint& x, const ScanPoint& y) { return x.t < y.t; }));
  EXPECT_EQ(scan.points.front().t, 0u);
  EXPECT_EQ(scan.points.back().t, 99'902'343u);
  for (const ScanPoint& p : scan.points) {
    const double range = Eigen::Vector3d(p.x, p.y, p.z).norm();
    ASSERT_GE(range, sim.config().lidar.min_range);
    ASSERT_LE(range, sim.config().lidar.max_range);
    ASSERT_TRUE(std::isfinite(p.intensity) && p.intensity >= 0.0f && p.intensity <= 255.0f);
  }
}

TEST(Scan, SameSeedSameRecordingOtherSeedOtherScene) {
  const SimConfig config = small_config(SceneKind::Hall, Profile::Handheld);
  const Simulation a(config), b(config);
  const Scan sa = a.scan(20), sb = b.scan(20);
  ASSERT_EQ(sa.points.size(), sb.points.size());
  // Equal bytes from two separate simulations mean the noise, too, follows from the seed and not
  // from shared state.
  EXPECT_EQ(std::memcmp(sa.points.data(), sb.points.data(), sa.points.size() * sizeof(ScanPoint)), 0);
  SimConfig other = config;
  other.seed = 12;
  const Simulation c(other);
  // Guards the calls to front() below, which need a non-empty list.
  ASSERT_FALSE(c.scene().boxes.empty());
  EXPECT_NE(c.scene().boxes.front().shape.center, a.scene().boxes.front().shape.center);
}

TEST(Scan, SceneKeepsItsShapesClearOfThePath) {
  for (const SceneKind scene : {SceneKind::Hall, SceneKind::Street}) {
    for (const Profile profile : {Profile::Handheld, Profile::Vehicle}) {
      SimConfig config = small_config(scene, profile);
      // A longer run than in the other tests, so that the path passes more of the scene's shapes.
      config.duration = 40.0;
      const Simulation sim(config);
      for (double t = 0.0; t <= config.duration; t += 0.1) {
        const Eigen::Vector3d p = sim.lidar_pose(t).translation();
        for (const auto& box : sim.scene().boxes) {
          // Distance to the box's footprint, in the box frame.
          const Eigen::Vector2d d = Eigen::Rotation2Dd(-box.shape.yaw) * (p - box.shape.center).head<2>();
          // Each axis keeps only the part that lies beyond the box's half size. With half sizes
          // (1, 2), a point at (4, 1) gives (3, 0), so 3 m; a point inside gives 0 and fails.
          // Height is ignored.
          const Eigen::Vector2d outside = (d.cwiseAbs() - box.shape.half_size.head<2>()).cwiseMax(0.0);
          ASSERT_GT(outside.norm(), 1.5) << scene_name(scene) << " t=" << t;
        }
        for (const auto& cyl : sim.scene().cylinders)
          ASSERT_GT((p.head<2>() - cyl.shape.center).norm(), cyl.shape.radius + 1.5) << scene_name(scene);
      }
    }
  }
}

}  // namespace
}  // namespace corvane::sim
