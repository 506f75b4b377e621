// The demo's offline chain end to end: a short synthetic walk through the hall, every scan after the
// map-only ones registered, the trajectory within a generous bound of the truth.
#include "demo/chain.h"

#include <gtest/gtest.h>

namespace corvane::demo {
namespace {

TEST(DemoChain, ShortHallWalkTracksTheTruth) {
  ChainOptions options;
  options.duration = 3.0;
  options.stationary = 1.0;
  options.beams = 16;
  const auto report = run_chain(options);
  ASSERT_TRUE(report.has_value()) << report.error().message;

  EXPECT_EQ(report->scans, 30u);
  EXPECT_EQ(report->map_only, 3u);
  EXPECT_EQ(report->registered, report->scans - report->map_only);
  EXPECT_GT(report->startup_samples, 0u);
  EXPECT_GT(report->points_min, 1000u);
  EXPECT_LT(report->ate.translation.rmse, 0.10);
  EXPECT_LT(report->ate.translation.max, 0.20);
  // Rotation from the first pose: the alignment of the positions of a short, nearly straight path
  // leaves its roll about the path loose, so the aligned rotation error says little here.
  EXPECT_LT(report->drift_position, 0.10);
  EXPECT_LT(report->drift_rotation_deg, 2.0);
  ASSERT_TRUE(report->rpe.has_value());
  EXPECT_LT(report->rpe->translation.max, 0.10);
}

}  // namespace
}  // namespace corvane::demo
