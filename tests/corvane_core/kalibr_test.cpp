/*
 * Checks the reading of IMU calibrations in Kalibr's YAML form, from files and from text. The good
 * inputs are a chain result, a plain IMU file and a short text with most keys left out; they pin
 * the noise figures, the matrix layout and the defaults. The refused inputs pin the error
 * messages, first for bad content and then for paths that cannot be read as a regular file. Values
 * are compared exactly, as the reader should yield the same double as the literal.
 */
#include "corvane_core/kalibr.h"

#include <string>

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

// Each test adds its own leading slash to the file name, so the directory is given without one at
// its end.
const std::string kData = CORVANE_TEST_DATA_DIR;

TEST(Kalibr, ReadsTheImuBlockOfAChainResult) {
  auto cal = load_kalibr_file(kData + "/kalibr_imu_chain.yaml");
  ASSERT_TRUE(cal) << cal.error().message;
  EXPECT_EQ(cal->accelerometer_noise_density, 0.0018);
  EXPECT_EQ(cal->accelerometer_random_walk, 0.0004);
  EXPECT_EQ(cal->gyroscope_noise_density, 0.00019);
  EXPECT_EQ(cal->gyroscope_random_walk, 2.7e-05);
  EXPECT_EQ(cal->update_rate, 200.0);
  // Rows as written.
  EXPECT_EQ(cal->M_a(1, 0), 0.01);
  // Elements off the diagonal are the ones that tell rows from columns: M_a(1, 0) is 0.01 while
  // M_a(0, 1) is 0, so a transposed read would fail.
  EXPECT_EQ(cal->M_a(2, 1), 0.015);
  EXPECT_EQ(cal->M_a(0, 1), 0.0);
  EXPECT_EQ(cal->M_g(2, 1), -0.004);
  EXPECT_EQ(cal->A(0, 1), -0.0001);
  EXPECT_EQ(cal->C_gyro_i(1, 0), 0.01999866669333308);
  EXPECT_EQ(cal->accelerometer_bias, Eigen::Vector3d(0.05, -0.03, 0.08));
  EXPECT_EQ(cal->gyroscope_bias, Eigen::Vector3d(0.002, -0.001, 0.0005));
}

TEST(Kalibr, PlainImuFileHasNoiseFiguresAndIdentityIntrinsics) {
  auto cal = load_kalibr_file(kData + "/kalibr_imu_plain.yaml");
  ASSERT_TRUE(cal) << cal.error().message;
  EXPECT_EQ(cal->accelerometer_noise_density, 1.86e-03);
  EXPECT_EQ(cal->accelerometer_random_walk, 4.33e-04);
  EXPECT_EQ(cal->gyroscope_noise_density, 1.87e-04);
  EXPECT_EQ(cal->gyroscope_random_walk, 2.66e-05);
  EXPECT_EQ(cal->update_rate, 200.0);
  // Precision 0.0 asks for exact ones and zeros: these matrices are defaults, not the result of a
  // calculation.
  EXPECT_TRUE(cal->M_a.isIdentity(0.0));
  EXPECT_TRUE(cal->M_g.isIdentity(0.0));
  EXPECT_TRUE(cal->C_gyro_i.isIdentity(0.0));
  EXPECT_TRUE(cal->A.isZero(0.0));
  EXPECT_TRUE(cal->gyroscope_bias.isZero(0.0));
}

TEST(Kalibr, AbsentFiguresReadAsZeroAndFlatMatricesAreRowMajor) {
  // The fields stand at the top level here, without an enclosing imu0 key. Index 2 of the flat
  // list is element (0, 2) = 3 and index 6 is (2, 0) = 7; a column-major read would swap the two.
  auto cal = parse_kalibr_imu("model: calibrated\nM_g: [1, 2, 3, 4, 5, 6, 7, 8, 10]\n");
  ASSERT_TRUE(cal) << cal.error().message;
  EXPECT_EQ(cal->accelerometer_noise_density, 0.0);
  EXPECT_EQ(cal->update_rate, 0.0);
  EXPECT_EQ(cal->M_g(0, 2), 3.0);
  EXPECT_EQ(cal->M_g(2, 0), 7.0);
}

TEST(Kalibr, RefusesMalformedFiles) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The first four hold no IMU map at all: empty text, a camera only, a scalar under imu0, and a
  // list at the top. The rest name the offending key, and tell a wrong shape from a wrong element:
  // 'A' has three full rows, so its x is reported as not a number.
  const Case cases[] = {
      {"", "the file contains no IMU configuration"},
      {"cam0: {camera_model: pinhole}\n", "the file contains no IMU configuration"},
      {"imu0: 3\n", "the file contains no IMU configuration"},
      {"- update_rate: 200\n", "the file contains no IMU configuration"},
      {"update_rate: fast\n", "'update_rate' must be a number"},
      {"update_rate: [200]\n", "'update_rate' must be a number"},
      {"gyroscope_noise_density: .nan\n", "'gyroscope_noise_density' must be a finite number"},
      {"accelerometer_random_walk: -.inf\n", "'accelerometer_random_walk' must be a finite number"},
      {"M_a: [[1, 0], [0, 1]]\n", "'M_a' must be a 3x3 matrix (three rows of three numbers)"},
      {"M_g: [[1, 0, 0], [0, 1, 0], [0, 0]]\n", "'M_g' must be a 3x3 matrix (three rows of three numbers)"},
      {"A: [[1, 0, 0], [0, x, 0], [0, 0, 1]]\n", "'A' must be a number"},
      {"gyroscope_bias: [1, 2]\n", "'gyroscope_bias' must be a list of three numbers"},
      {"model: scale-misalignment-and-more\n",
       "unsupported IMU model 'scale-misalignment-and-more' (expected calibrated, scale-misalignment or "
       "scale-misalignment-size-effect)"},
      {"update_rate: [200\n", "invalid YAML at line 2"},
  };
  for (const auto& c : cases) {
    auto cal = parse_kalibr_imu(c.text);
    ASSERT_FALSE(cal) << c.text;
    // rfind with position 0 matches only at the start, so this is a prefix test; it leaves room
    // for further detail after a message such as the YAML parser's.
    EXPECT_EQ(cal.error().message.rfind(c.error, 0), 0u) << c.text << " gave: " << cal.error().message;
  }
}

TEST(Kalibr, UnreadableFileNamesThePathAndTheReason) {
  auto cal = load_kalibr_file(kData + "/no_such_calibration.yaml");
  ASSERT_FALSE(cal);
  EXPECT_EQ(cal.error().message, "could not read " + kData + "/no_such_calibration.yaml: No such file or directory");
  auto dir = load_kalibr_file(kData);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message.rfind("could not read " + kData + ": ", 0), 0u) << dir.error().message;
  // The path comes from configuration text: a device that never ends, or a path that a
  // NUL would cut short, is refused rather than read.
  auto device = load_kalibr_file("/dev/zero");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message, "could not read /dev/zero: not a regular file");
  // The NUL is added through std::string(1, '\0') because a C string literal would end there. The
  // part before it names a file that exists, so a reader that cut the path short would succeed
  // instead of failing.
  const std::string cut = kData + "/kalibr_imu_plain.yaml" + std::string(1, '\0') + "x";
  auto nul = load_kalibr_file(cut);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message.rfind("could not read ", 0), 0u) << nul.error().message;
}

}  // namespace
}  // namespace corvane::core
