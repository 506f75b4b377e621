#include <gtest/gtest.h>

#include "corvane_core/config/config.h"

namespace corvane::core {
namespace {

// The golden comparison of a read configuration against Config{} relies on the
// defaulted comparisons seeing every nested field, Eigen members included.
TEST(ConfigRecord, ComparisonSeesNestedFields) {
  const Config base;
  Config changed;
  EXPECT_EQ(base, changed);

  changed.imu.from_lidar_transform.rotation(2, 1) = 0.5;
  EXPECT_NE(base, changed);

  changed = base;
  changed.intake.preprocessing.filter.polygon_2d.coords = std::vector<Eigen::Vector2f>{{1.0f, 2.0f}};
  EXPECT_NE(base, changed);

  changed = base;
  changed.sensor_drivers.ouster.timestamp.mode = OusterTimestampMode::Host;
  EXPECT_NE(base, changed);
}

}  // namespace
}  // namespace corvane::core
