/*
 * Pins how a stamp becomes seconds and where each SyncMode alternative sits.
 */
#include "corvane_sync/records.h"

#include <gtest/gtest.h>

namespace corvane::sync {
namespace {

TEST(Stamp, SecondsCombineSignedSecondsAndNanoseconds) {
  struct Case {
    std::int32_t sec;
    std::uint32_t nanosec;
    double seconds;
  };
  // Nanoseconds count forward even for negative seconds: -2 s and 250'000'000 ns give -2 + 0.25 =
  // -1.75.
  for (const Case& c : {Case{5, 500'000'000u, 5.5}, Case{-1, 0u, -1.0}, Case{0, 999'999'999u, 0.999999999},
                        Case{-2, 250'000'000u, -1.75}}) {
    EXPECT_DOUBLE_EQ((Stamp{c.sec, c.nanosec}.seconds()), c.seconds) << c.sec << " s " << c.nanosec << " ns";
  }
}

// Reordering the alternatives would change index() and fail here.
TEST(SyncMode, VariantOrderIsTagOrder) {
  EXPECT_EQ(SyncMode{sync_mode::LidarOnly{}}.index(), 0u);
  EXPECT_EQ(SyncMode{sync_mode::WaitForImu{}}.index(), 1u);
  EXPECT_EQ(SyncMode{sync_mode::LidarTrigger{}}.index(), 2u);
  EXPECT_EQ(SyncMode{sync_mode::External{}}.index(), 3u);
}

}  // namespace
}  // namespace corvane::sync
