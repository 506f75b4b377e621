// One GPU map used from several threads at once: its lock makes init-if-empty one step, so no
// insertion is ever thrown away by a late initialisation.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_localmap/multires_map.h"
#include "corvane_metal/registration_backend.h"

#include "emulation_scope.h"
#include "map_fixtures.h"

namespace corvane::metal {
namespace {

TEST(GpuMapConcurrency, InitIfEmptyNeverDiscardsAnotherThreadsInsertion) {
  testing::EmulationScope emulation(EmulationOptions{.shuffled = true, .seed = 4});
  reg::GpuBackend& backend = registration_backend();
  auto owner = backend.stream_new();
  auto map = backend.map_new(*owner);
  reg::GpuMapSettings settings;
  settings.capacity = 1024;
  settings.resolution = testing::kResolution;

  constexpr int kThreads = 4, kRounds = 5;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // An exception leaving a thread function would end the whole process, so each thread catches
    // everything and counts it instead.
    threads.emplace_back([&, t] {
      try {
        auto stream = backend.stream_new();
        for (int round = 0; round < kRounds; ++round) {
          // Called in every round by every thread on purpose. If the test for emptiness and the
          // initialisation were separate steps, a thread could find the map empty, wait while
          // another inserted, and then wipe that insertion.
          map->init_if_empty(*stream, settings);
          // Thread and round together pick the voxel, so no two scans share one, and the four
          // points of a scan fill a single cell.
          const auto points = testing::voxel_points({t, round, 0}, 4);
          auto cloud = backend.buffer_new(*stream, sizeof(core::Point), points.size());
          backend.buffer_write_points(*cloud, points);
          map->add_scan(*stream, *cloud, Eigen::Vector3d::Zero(), reg::QuatWxyz(1, 0, 0, 0),
                        static_cast<std::uint32_t>(round + 1));
          (void)map->len();
        }
      } catch (...) {
        ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 threads with 5 rounds each make 20 cells. A smaller number means that an insertion was lost.
  EXPECT_EQ(map->len(), static_cast<std::uint32_t>(kThreads * kRounds));
}

// The four-level map shared by threads on their own streams, insertions left pending on one
// stream's queue while another queries: every insertion lands, and queries never fail.
TEST(GpuMapConcurrency, FourLevelMapAcrossStreams) {
  testing::EmulationScope emulation(EmulationOptions{.shuffled = true, .seed = 5, .deferred = true});
  reg::GpuBackend& backend = registration_backend();
  auto owner = backend.stream_new();
  auto map = backend.map_new(*owner);
  reg::GpuMapSettings settings;
  settings.capacity = 4096;
  settings.multi_resolution = true;
  settings.resolution = testing::kResolution;

  constexpr int kThreads = 4, kRounds = 5;
  // The CPU map serves as the reference for the cell count. It takes the same resolution, capacity
  // and sensitivity and receives the same points, one scan after another on this thread.
  localmap::MultiResolutionMap expected(settings.resolution, settings.capacity, settings.sensitivity);
  for (int t = 0; t < kThreads; ++t) {
    for (int round = 0; round < kRounds; ++round) {
      expected.add(testing::voxel_points({t, round, 0}, 8), core::Pose{}, 1, false);
    }
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        auto stream = backend.stream_new();
        // Room for 8 matches, one for each point of the clouds used below.
        auto planes = backend.buffer_new(*stream, sizeof(reg::PlaneMatch), 8);
        std::vector<reg::PlaneMatch> out;
        for (int round = 0; round < kRounds; ++round) {
          map->init_if_empty(*stream, settings);
          const auto points = testing::voxel_points({t, round, 0}, 8);
          auto cloud = backend.buffer_new(*stream, sizeof(core::Point), points.size());
          backend.buffer_write_points(*cloud, points);
          map->add_scan(*stream, *cloud, Eigen::Vector3d::Zero(), reg::QuatWxyz(1, 0, 0, 0),
                        static_cast<std::uint32_t>(round + 1));
          // Queries with the cloud just inserted, while other threads may still be adding. The
          // matches themselves are not examined; the query only has to finish without throwing.
          map->planes(*stream, *cloud, Eigen::Vector3d::Zero(), reg::QuatWxyz(1, 0, 0, 0), Eigen::Vector3d::Zero(),
                      reg::QuatWxyz(1, 0, 0, 0), out, *planes);
        }
      } catch (...) {
        ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // The reference keeps its cells level by level, while len() of the GPU map is one total, so the
  // levels are added up before comparing.
  std::uint32_t cells = 0;
  for (const localmap::MultiresLevel& level : expected.levels().levels)
    cells += static_cast<std::uint32_t>(level.size());
  EXPECT_EQ(map->len(), cells);
}

}  // namespace
}  // namespace corvane::metal
