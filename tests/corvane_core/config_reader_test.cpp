/*
 * Checks how user configuration text, laid over the default text, becomes a Config record. Two
 * parameterised tables cover the keys: one pairs text with the edits it should make to a Config,
 * the other with the error message it should produce. The separate tests cover what spans several
 * keys or outlives a call: reading order, covariances derived from calibration files, warnings
 * raised when compiled text is destroyed, and the stored log level. Log output is observed through
 * a CapturingSink, which has to exist before the code it watches runs.
 */
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane_core/config/default_config.h"
#include "corvane_core/config/reader.h"
#include "corvane_core/log.h"

#include "config_test_support.h"

namespace corvane::core {
namespace {

// Expected value for a range whose upper end is left open, such as `2m..` for a box axis or
// `0.1..` for intensity.
constexpr float kInf = std::numeric_limits<float>::infinity();
// Radians per degree, in single precision. Sector limits are written in degrees but expected in
// radians, so `10..42` becomes about 0.1745 to 0.7330.
constexpr float kDeg = 0.017453292f;

using testing_support::build;
using testing_support::compile_default;
using testing_support::FailureCase;
using testing_support::KeyFailures;
using testing_support::KeyValues;
using testing_support::ValueCase;
using testing_support::without;

// A Kalibr file in the test's temporary directory, removed afterwards.
class TempFile {
 public:
  // The file name depends only on the given name, so two objects alive at the same time need
  // different names or they would share one file.
  TempFile(const std::string& name, const std::string& text)
      : path_(std::filesystem::temp_directory_path() / ("corvane_cfg_" + name)) {
    // The stream is an unnamed temporary, destroyed at the end of this statement. That flushes and
    // closes the file, so its full text is on disk before a test hands the path to the reader.
    std::ofstream(path_) << text;
  }
  // Runs on every normal exit from the test body, including the early return of a failed ASSERT.
  // The object has to outlive each build that should find the file.
  ~TempFile() { std::filesystem::remove(path_); }
  // Tests put this string both in the user text and in the expected error message, since the
  // messages quote the path as it was written.
  std::string path() const { return path_.string(); }

 private:
  // Fixed once in the constructor, so writing, reporting and removing all refer to the same file.
  std::filesystem::path path_;
};

// Builds user text that names a calibration file and turns on the use of its noise figures, which
// is what makes the reader open the file. The path goes between quotes without escaping, so it
// must not contain a quote itself. Both fixed lines end in a newline, so the extra text starts on
// a line of its own and can add a further key such as noise_inflation.
std::string noise_user_text(const std::string& path, const std::string& extra = "") {
  return "imu.calibration.parameter_file = \"" + path + "\"\n" + "imu.calibration.parameter_file.use_noise = true\n" +
         extra;
}

// Ties the default text to the member initialisers of Config: a default changed in one place but
// not in the other fails here. The inner scope matters, because unused user keys are reported only
// when the compiled user text is destroyed; the sink is therefore checked after the closing brace.
TEST(ConfigReader, EmptyUserTextGivesTheRecordDefaults) {
  log::CapturingSink sink(log::Level::Warn);
  {
    // Kept as a named object because it is asked for its unused keys after the build; reading is
    // what marks a key as used.
    CompiledConfig defaults = compile_default();
    auto user = compile_user_config_text("", ".", {});
    ASSERT_TRUE(user);
    auto config = build_config(defaults, *user);
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(*config, Config{});
    // The voxel edge is derived, not written directly: the default map resolution of 0.5 m times
    // the default query factor of 0.5 gives 0.25 m.
    EXPECT_EQ(config->intake.preprocessing.downsample.voxel_size, 0.25f);
    EXPECT_TRUE(config->registration.map.multi_resolution);
    // Every key of the default text was read: no stray or misspelt keys.
    EXPECT_THAT(defaults.unused_keys(), testing::IsEmpty());
  }
  // Both compiled texts are gone by now, so a warning raised while releasing them would have been
  // captured.
  EXPECT_TRUE(sink.records().empty());
}

// Each entry holds a test name, the user text and a function that applies the expected change to a
// Config. An empty function means that the text spells out a value that is already the default, as
// with the differently cased forms of Multi. The name becomes part of the test's name, so it has
// to be unique in this table and made of letters and digits. Entries list side effects too: a
// derived or copied field must be edited along with the key that drives it.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyValues,
    testing::Values(
        ValueCase{"ResolutionAlsoSetsVoxelEdge", "registration.map.resolution = 25cm",
                  [](Config& c) {
                    // Changing the map resolution also moves the downsampling voxel edge, because
                    // that edge is resolution times query factor: 0.25 x 0.5 = 0.125.
                    c.registration.map.resolution = 0.25;
                    c.intake.preprocessing.downsample.voxel_size = 0.125f;
                  }},
        ValueCase{"SingleAcceptsSmallCapacity",
                  "registration.map.resolution.type = Single\nregistration.map.capacity = 2",
                  [](Config& c) {
                    // A capacity of 2 is valid only because Single is chosen as well. Single needs
                    // at least 1, while Multi needs at least 4 and would reject this text.
                    c.registration.map.multi_resolution = false;
                    c.registration.map.capacity = 2;
                  }},
        ValueCase{"QuotedLowerCaseMulti", "registration.map.resolution.type = \"multi\"", [](Config&) {}},
        ValueCase{"UpperCaseMulti", "registration.map.resolution.type = MULTI", [](Config&) {}},
        ValueCase{"VendorUpperCase", "lidar.vendor = OUSTER",
                  [](Config& c) { c.intake.lidar.vendor = LidarVendor::Ouster; }},
        ValueCase{"VendorQuoted", "lidar.vendor = \"ouster\"",
                  [](Config& c) { c.intake.lidar.vendor = LidarVendor::Ouster; }},
        ValueCase{"VendorAlias", "lidar.vendor = generic_no_timestamp", [](Config&) {}},
        ValueCase{"VendorMid360", "lidar.vendor = LivoxMid360",
                  [](Config& c) { c.intake.lidar.vendor = LidarVendor::LivoxMid360; }},
        ValueCase{"BoxBounds", "preprocessing.filter.bounding_box { x = 1m..3m\n y = 2m..\n z = 4cm..100m }",
                  [](Config& c) {
                    // Units are converted to metres, so 4cm becomes 0.04. The missing upper end of
                    // y becomes infinity, leaving that side unbounded.
                    auto& box = c.intake.preprocessing.filter.bounding_box;
                    box.x = {1.0f, 3.0f};
                    box.y = {2.0f, kInf};
                    box.z = {0.04f, 100.0f};
                  }},
        ValueCase{"DistanceOpenLowerIsZero", "preprocessing.filter.distance.range = ..2m",
                  [](Config& c) {
                    // An open lower end means 0 here, not minus infinity, since a distance cannot
                    // be negative.
                    c.intake.preprocessing.filter.distance.range = {0.0f, 2.0f};
                  }},
        ValueCase{"SectorDegrees", "preprocessing.filter.horizontal_fov.degrees = 10..42",
                  [](Config& c) {
                    // The limits are written as plain numbers without a unit and stored in
                    // radians.
                    c.intake.preprocessing.filter.horizontal_fov.degrees = {10.0f * kDeg, 42.0f * kDeg};
                  }},
        ValueCase{"SectorOpenLower", "preprocessing.filter.horizontal_fov.degrees = ..90",
                  [](Config& c) {
                    // For the sector an open lower end falls back to -180 degrees, the start of
                    // the full circle, rather than to an infinity.
                    c.intake.preprocessing.filter.horizontal_fov.degrees = {-180.0f * kDeg, 90.0f * kDeg};
                  }},
        ValueCase{"SectorOnWithForward",
                  "preprocessing.filter.horizontal_fov = true\n"
                  "preprocessing.filter.horizontal_fov.forward = [0.5, -2.0, 5.0]",
                  [](Config& c) {
                    // The same key carries a value of its own and also has keys below it, so the
                    // switch and its settings can be written side by side. Only the first two
                    // components of the forward vector are kept; the 5.0 is dropped without an
                    // error.
                    c.intake.preprocessing.filter.horizontal_fov.enabled = true;
                    c.intake.preprocessing.filter.horizontal_fov.forward = {0.5f, -2.0f};
                  }},
        ValueCase{"Polygon", "preprocessing.filter.polygon_2d.coords = [ [1.0m, -1.5m], [-1.0m, 1.5m], [0m, 0m] ]",
                  [](Config& c) {
                    // Vertices keep the order in which they were written, and the polygon is not
                    // closed by repeating the first vertex.
                    c.intake.preprocessing.filter.polygon_2d.coords =
                        std::vector<Eigen::Vector2f>{{1.0f, -1.5f}, {-1.0f, 1.5f}, {0.0f, 0.0f}};
                  }},
        ValueCase{"Intensity", "preprocessing.filter.intensity.values = 0.1..0.9",
                  [](Config& c) {
                    // Intensity has no unit, but the bounds must be written as floats: the failure
                    // table rejects `0..1` for this same key.
                    c.intake.preprocessing.filter.intensity.values = {0.1f, 0.9f};
                  }},
        ValueCase{"IntensityOpenUpper", "preprocessing.filter.intensity.values = 0.1..",
                  [](Config& c) {
                    // As with lengths, a missing upper end becomes infinity.
                    c.intake.preprocessing.filter.intensity.values = {0.1f, kInf};
                  }},
        ValueCase{"DownsampleSettings",
                  "preprocessing.downsample { point_skip = 0\n backend = cpu\n query_resolution_factor = 0.3 }",
                  [](Config& c) {
                    // Zero is a valid count for point_skip; only negative counts are refused when
                    // the text is converted.
                    c.intake.preprocessing.downsample.point_skip = 0;
                    c.intake.preprocessing.downsample.backend = PreprocessingBackend::Cpu;
                    // The map resolution is not set by this text, so its default of 0.5 applies
                    // and the factor of 0.3 gives a voxel edge of 0.15.
                    c.intake.preprocessing.downsample.voxel_size = static_cast<float>(0.5 * 0.3);
                  }},
        ValueCase{"WheelCovarianceIsCopied", "wheel.covariance = 0.001",
                  [](Config& c) {
                    // The value lives in two places in the record, and one key has to fill both.
                    // An entry that edited only one of them would describe a Config whose copies
                    // disagree.
                    c.wheel.covariance = 0.001;
                    c.intake.wheel.covariance = 0.001;
                  }},
        ValueCase{"Wheeled2d", "wheel.kinematic_model = wheeled2d",
                  [](Config& c) { c.wheel.kinematic_model.kind = KinematicModelKind::Differential; }},
        ValueCase{"DifferentialDrive", "wheel.kinematic_model = DifferentialDrive",
                  [](Config& c) { c.wheel.kinematic_model.kind = KinematicModelKind::Differential; }},
        ValueCase{"AckermannDefaultOffset", "wheel.kinematic_model = Ackermann",
                  [](Config& c) { c.wheel.kinematic_model.kind = KinematicModelKind::Ackermann; }},
        ValueCase{"AckermannOffset",
                  "wheel.kinematic_model = ackermann\nwheel.ackermann.imu_to_rear_axle = [50cm, 0.0m, -2dm]",
                  [](Config& c) {
                    // Each component carries its own unit and is converted separately: 50cm gives
                    // 0.5 and -2dm gives -0.2. The offset is read only when the Ackermann model is
                    // selected.
                    c.wheel.kinematic_model = {KinematicModelKind::Ackermann, {0.5, 0.0, -0.2}};
                  }},
        ValueCase{"TranslationIgnoresExtraItems", "imu.from_lidar_transform.translation = [1cm, 2cm, 3cm, 4cm]",
                  [](Config& c) {
                    // Only the first three items are used and a fourth is ignored, whereas fewer
                    // than three is an error, as TranslationTooShort in the failure table shows.
                    c.imu.from_lidar_transform.translation = {0.01, 0.02, 0.03};
                  }},
        ValueCase{
            "RotationStoredAsWritten",
            "imu.from_lidar_transform.rotation = [[0.0, -2.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]]",
            [](Config& c) { c.imu.from_lidar_transform.rotation << 0.0, -2.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0; }},
        ValueCase{"AhrsLowerCase", "imu.ahrs_filtering.method = filteraccelerationonly",
                  [](Config& c) { c.intake.imu.ahrs_method = MadgwickSetting::FilterAccelerationOnly; }},
        ValueCase{"IntegerInflationAndUnreadFile",
                  "imu.calibration { noise_inflation = 10\n parameter_file = \"missing.yaml\" }",
                  [](Config& c) { c.intake.imu.calibration.parameter_file = "missing.yaml"; }},
        ValueCase{"EmptyFileIsNone", "imu.calibration.parameter_file = \"\"", [](Config&) {}},
        ValueCase{"ImuScalarsOnEveryAxis",
                  "imu { covariance_gyroscope = 0.5\n covariance_acceleration_bias = 0.25\n gravity = 9.8 }",
                  [](Config& c) {
                    // One number in the text is spread over x, y and z, so the record can hold a
                    // separate covariance for each axis although the key is a scalar.
                    c.imu.covariance_gyroscope = Eigen::Vector3d::Constant(0.5);
                    c.imu.covariance_acceleration_bias = Eigen::Vector3d::Constant(0.25);
                    c.intake.imu.gravity = 9.8;
                  }},
        ValueCase{"TfTree", "imu.from_lidar_transform.use_tf_tree = true",
                  [](Config& c) { c.intake.imu.from_lidar_use_tf_tree = true; }},
        ValueCase{"LidarOnlyResetsExtrinsicAndTfTree",
                  "imu.lidar_only = true\nimu.from_lidar_transform.use_tf_tree = true\n"
                  "imu.from_lidar_transform.rotation = [[0.0, -1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]]",
                  [](Config& c) {
                    // Lidar-only mode overrides the rest of the text. The translation becomes
                    // zero, and neither the written rotation nor use_tf_tree = true survives,
                    // which is why no edit for them appears here.
                    c.imu.lidar_only = true;
                    c.imu.from_lidar_transform.translation.setZero();
                  }},
        ValueCase{"CalibrationSettings",
                  "imu.calibration { gyroscope = false\n gyroscope.samples = 0\n time_offset = -5ms }",
                  [](Config& c) {
                    // Like horizontal_fov, gyroscope is both a switch and the parent of another
                    // key. Zero samples are accepted, and the offset may be negative: -5ms is
                    // stored as -0.005 seconds.
                    c.intake.imu.calibration.gyroscope = false;
                    c.intake.imu.calibration.samples = 0;
                    c.intake.imu.calibration.time_offset = -0.005;
                  }}),
    [](const testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

// Being a std::string, it can be joined to the literals below with +, which two plain literals
// could not. The rotation entries show that elements must be floats: even an identity matrix
// written with 1 and 0 is refused. The shape has to be three rows of three as well.
const std::string kRotationKey = "imu.from_lidar_transform.rotation = ";

// Each entry holds a test name, the user text and the expected message; an optional fourth field
// gives a default line to leave out, so that a key is missing from both texts. Pattern errors
// quote only the tail of the key, while range checks mostly name the full key. Some limits depend
// on another choice, such as capacity 3 failing only under Multi. SensitivityVanishesAsFloat
// writes a positive number too small for a float; it narrows to 0 and fails like a written zero.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyFailures,
    testing::Values(
        FailureCase{"MissingInBoth", "", "Required variable 'capacity' not found in any configuration.",
                    "capacity = 262144"},
        FailureCase{"MissingAckermannOffset", "wheel.kinematic_model = Ackermann",
                    "Required variable 'imu_to_rear_axle' not found in any configuration.",
                    "imu_to_rear_axle = [0.0m, 0.0m, 0.0m]"},
        FailureCase{"LengthWithoutUnit", "registration.map.resolution = 50",
                    "Pattern mismatch for 'resolution'. Expected pattern for type `length`."},
        FailureCase{"FloatForCount", "registration.max_iter = 4.0",
                    "Pattern mismatch for 'max_iter'. Expected pattern for type `count`."},
        FailureCase{"IntegerForFloat", "registration.map.distribution_update_sensitivity = 10",
                    "Pattern mismatch for 'distribution_update_sensitivity'. Expected pattern for type `float`."},
        FailureCase{"NegativeCount", "registration.max_iter = -1",
                    "Failed to convert 'max_iter' to type `count`: -1 is negative, a count starts at 0"},
        FailureCase{"UnknownResolutionType", "registration.map.resolution.type = Dual",
                    "invalid registration.map.resolution.type 'Dual'. Expected Single or Multi"},
        FailureCase{"ResolutionTypeNotText", "registration.map.resolution.type = true",
                    "Pattern mismatch for 'resolution.type'. Expected pattern for type `bool`."},
        FailureCase{"MultiNeedsCapacity4", "registration.map.capacity = 3",
                    "multiresolution requires a finite positive map resolution and capacity >= 4"},
        FailureCase{"MultiNeedsPositiveResolution", "registration.map.resolution = 0m",
                    "multiresolution requires a finite positive map resolution and capacity >= 4"},
        FailureCase{"SingleNeedsCapacity1", "registration.map.resolution.type = Single\nregistration.map.capacity = 0",
                    "the voxel map requires a finite positive map resolution and capacity >= 1"},
        FailureCase{"SingleNeedsPositiveResolution",
                    "registration.map.resolution.type = Single\nregistration.map.resolution = -1cm",
                    "the voxel map requires a finite positive map resolution and capacity >= 1"},
        FailureCase{"SensitivityZero", "registration.map.distribution_update_sensitivity = 0.0",
                    "registration.map.distribution_update_sensitivity must be finite and positive"},
        FailureCase{
            "SensitivityVanishesAsFloat",
            "registration.map.distribution_update_sensitivity = 0.0000000000000000000000000000000000000000000000001",
            "registration.map.distribution_update_sensitivity must be finite and positive"},
        FailureCase{"QosWord", "lidar.qos.reliability = Sometimes", "Unknown reliability setting."},
        FailureCase{"QosNotText", "imu.qos.reliability = 1",
                    "Pattern mismatch for 'qos.reliability'. Expected pattern for type `Qos`."},
        FailureCase{"SubscriberMode", "lidar.subscriber_mode = Raw",
                    "Unknown point-cloud mode 'Raw'. Expected Compressed or PointCloud2."},
        FailureCase{"VendorWord", "lidar.vendor = livox_mid360", "Unknown Lidar vendor."},
        FailureCase{"VendorNotText", "lidar.vendor = 3",
                    "Pattern mismatch for 'vendor'. Expected pattern for type `LidarVendor`."},
        FailureCase{"LidarCovarianceZero", "lidar.covariance = 0.0", "lidar.covariance must be finite and positive"},
        FailureCase{"LidarCovarianceNegative", "lidar.covariance = -0.5",
                    "lidar.covariance must be finite and positive"},
        FailureCase{"WheelCovarianceInteger", "wheel.covariance = 1",
                    "Pattern mismatch for 'covariance'. Expected pattern for type `float`."},
        FailureCase{"KinematicWord", "wheel.kinematic_model = WheeledTwoD", "Unknown kinematic model: WheeledTwoD"},
        FailureCase{"KinematicNotText", "wheel.kinematic_model = 2",
                    "Pattern mismatch for 'kinematic_model'. Expected pattern for type `text`."},
        FailureCase{"AckermannTooShort",
                    "wheel.kinematic_model = Ackermann\nwheel.ackermann.imu_to_rear_axle = [0.5m, 0.0m]",
                    "Expected three vector components for imu_to_rear_axle"},
        FailureCase{"AckermannNoUnits",
                    "wheel.kinematic_model = Ackermann\nwheel.ackermann.imu_to_rear_axle = [0.5, 0.0, 0.0]",
                    "All imu_to_rear_axle components must be length values."},
        FailureCase{"TranslationTooShort", "imu.from_lidar_transform.translation = [1cm, 2cm]",
                    "Expected three vector components."},
        FailureCase{"TranslationNoUnits", "imu.from_lidar_transform.translation = [0.0, 0.0, 0.0]",
                    "All components must be length values."},
        FailureCase{"TranslationNotList", "imu.from_lidar_transform.translation = 1cm",
                    "Pattern mismatch for 'translation'. Expected pattern for type `vector of three lengths`."},
        FailureCase{"RotationIntegers", kRotationKey + "[[1, 0, 0], [0, 1, 0], [0, 0, 1]]",
                    "Matrix element must be a float."},
        FailureCase{"RotationTwoRows", kRotationKey + "[[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]",
                    "Rotation matrix must have 3 rows."},
        FailureCase{"RotationRowNotList", kRotationKey + "[[1.0, 0.0, 0.0], 1.0, [0.0, 0.0, 1.0]]",
                    "Expected a row to be an array."},
        FailureCase{"RotationShortRow",
                    "wheel.to_imu_transform.rotation = [[1.0, 0.0, 0.0], [0.0, 1.0], [0.0, 0.0, 1.0]]",
                    "Matrix row must have 3 columns."},
        FailureCase{"RotationNotList", kRotationKey + "1.0",
                    "Pattern mismatch for 'rotation'. Expected pattern for type `3x3 matrix of floats`."},
        FailureCase{"AhrsWord", "imu.ahrs_filtering.method = Madgwick", "Unknown AHRS filtering method: Madgwick"},
        FailureCase{"DurationWithoutUnit", "imu.initial_setup = 0.1",
                    "Pattern mismatch for 'initial_setup'. Expected pattern for type `duration`."},
        FailureCase{"InflationNotNumber", "imu.calibration.noise_inflation = 10m",
                    "Pattern mismatch for 'noise_inflation'. Expected pattern for type `number`."},
        FailureCase{"UseNoiseWithoutFile", "imu.calibration.parameter_file.use_noise = true",
                    "imu.calibration.parameter_file.use_noise is on but imu.calibration.parameter_file is "
                    "empty, so there is no file to take the noise parameters from"},
        FailureCase{"InflationNotPositive", noise_user_text("x.yaml", "imu.calibration.noise_inflation = 0.0"),
                    "imu.calibration.noise_inflation must be a positive, finite value"},
        FailureCase{"CalibrationFileMissing", noise_user_text("no/such/imu.yaml"),
                    "Failed to read the IMU calibration 'no/such/imu.yaml': could not read no/such/imu.yaml: "
                    "No such file or directory"},
        FailureCase{"TopicNotText", "lidar.topic = 5",
                    "Pattern mismatch for 'topic'. Expected pattern for type `text or path`."},
        FailureCase{"BackendWord", "preprocessing.downsample.backend = Gpu",
                    "Unknown preprocessing backend: Gpu. Expected 'Backend' or 'Cpu'."},
        FailureCase{"BoxBoundWithoutUnit", "preprocessing.filter.bounding_box.x = 1..3",
                    "Expected a united length value for range 'x'"},
        FailureCase{"DistanceUpperWithoutUnit", "preprocessing.filter.distance.range = ..3",
                    "Expected a united length value for range 'range'"},
        FailureCase{"BoxNotRange", "preprocessing.filter.bounding_box.z = 3m",
                    "Pattern mismatch for 'z'. Expected pattern for type `range of lengths`."},
        FailureCase{"DegreesNotRange", "preprocessing.filter.horizontal_fov.degrees = 90",
                    "Expected a range expression for field 'degrees'"},
        FailureCase{"DegreesFromLength", "preprocessing.filter.horizontal_fov.degrees = 10m..42m",
                    "Expected numeric value for 'from' in angle range 'degrees'"},
        FailureCase{"DegreesToLength", "preprocessing.filter.horizontal_fov.degrees = ..42m",
                    "Expected numeric value for 'to' in angle range 'degrees'"},
        FailureCase{"ForwardIntegers", "preprocessing.filter.horizontal_fov.forward = [1, 0]",
                    "Forward vector components must be floats."},
        FailureCase{"ForwardTooShort", "preprocessing.filter.horizontal_fov.forward = [1.0]",
                    "Expected two components for forward vector."},
        FailureCase{"VertexNotList", "preprocessing.filter.polygon_2d.coords = [1.0m, 2.0m]",
                    "Expected polygon vertex to be an array [x, y]."},
        FailureCase{"VertexTooShort", "preprocessing.filter.polygon_2d.coords = [ [1.0m] ]",
                    "Expected two components [x, y] for polygon vertex."},
        FailureCase{"VertexWithoutUnits", "preprocessing.filter.polygon_2d.coords = [ [1.0, 2.0] ]",
                    "Polygon vertex components must be united values (e.g., in meters)."},
        FailureCase{"IntensityIntegerFrom", "preprocessing.filter.intensity.values = 0..1",
                    "Expected floating value for 'from' in float range 'values'"},
        FailureCase{"IntensityIntegerTo", "preprocessing.filter.intensity.values = ..1",
                    "Expected floating value for 'to' in float range 'values'"},
        FailureCase{"IntensityLengthFrom", "preprocessing.filter.intensity.values = 1m..",
                    "Expected numeric value for 'from' in float range 'values'"},
        FailureCase{"IntensityLengthTo", "preprocessing.filter.intensity.values = ..2m",
                    "Expected numeric value for 'to' in float range 'values'"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The three bad keys are written in the reverse of the order in which they are read, so the
// reported error shows that the order of reading decides, not the position in the text. Moving a
// section within the reader changes which error a user sees first.
TEST(ConfigReader, FirstFailingKeyInReadingOrderIsReported) {
  // lidar is read before imu, imu before preprocessing.
  auto config =
      build("preprocessing.downsample.backend = Gpu\nimu.ahrs_filtering.method = Madgwick\nlidar.vendor = Foo");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message, "Unknown Lidar vendor.");
}

// Each covariance is the file's noise figure times the inflation, squared, times the update rate.
// For the gyroscope 1.87e-4 x 10 = 1.87e-3, its square is about 3.497e-6, and times 200 that gives
// 6.994e-4, the figure in the log line. The four checks look at differing axes, since one figure
// fills all three.
TEST(ConfigReader, KalibrNoiseFiguresReplaceTheImuCovariances) {
  const std::string plain = std::string(CORVANE_TEST_DATA_DIR) + "/kalibr_imu_plain.yaml";
  log::CapturingSink sink(log::Level::Info);
  // No inflation is given here, so the default factor of 10 applies.
  auto config = build(noise_user_text(plain));
  ASSERT_TRUE(config) << config.error().message;
  // (figure x 10)^2 x 200 Hz
  EXPECT_DOUBLE_EQ(config->imu.covariance_gyroscope.x(), std::pow(1.87e-4 * 10.0, 2) * 200.0);
  EXPECT_DOUBLE_EQ(config->imu.covariance_acceleration.z(), std::pow(1.86e-3 * 10.0, 2) * 200.0);
  EXPECT_DOUBLE_EQ(config->imu.covariance_gyroscope_bias.y(), std::pow(2.66e-5 * 10.0, 2) * 200.0);
  EXPECT_DOUBLE_EQ(config->imu.covariance_acceleration_bias.x(), std::pow(4.33e-4 * 10.0, 2) * 200.0);
  // The message shows the new value next to the one it replaces, so a user can see that the
  // configured covariances were overridden. The captured text includes the rounding to four
  // significant digits.
  EXPECT_EQ(sink.count("IMU covariances from " + plain +
                           " (inflation 10x): gyroscope 6.994e-4 (was 1.000e-1), acceleration 6.919e-2 (was "
                           "1.000e-1), gyroscope bias 1.415e-5 (was 1.000e-4), acceleration bias 3.750e-3 (was "
                           "1.000e-4)",
                       log::Level::Info),
            1u);

  // The imu0 block of a chain result, with a fractional inflation.
  const std::string chain = std::string(CORVANE_TEST_DATA_DIR) + "/kalibr_imu_chain.yaml";
  // Here the figures sit below an imu0 entry instead of at the top level. With the smaller factor,
  // 0.00019 x 2.5 = 4.75e-4, and its square times 200 is about 4.51e-5.
  auto from_chain = build(noise_user_text(chain, "imu.calibration.noise_inflation = 2.5"));
  ASSERT_TRUE(from_chain) << from_chain.error().message;
  EXPECT_DOUBLE_EQ(from_chain->imu.covariance_gyroscope.x(), std::pow(0.00019 * 2.5, 2) * 200.0);
  // The sink still holds the message of the first build, but that one says 10x, so searching for
  // the 2.5x part counts the second build alone.
  EXPECT_EQ(sink.count("(inflation 2.5x)", log::Level::Info), 1u);
}

// Four files that fail at different stages: a rate the formula cannot use, no figures at all, a
// figure refused while reading, and figures that are readable but overflow in the calculation.
// Each stage has its own message, so a user can tell a broken file from one that merely lacks
// noise data.
TEST(ConfigReader, KalibrFilesThatCannotGiveCovariances) {
  // All four noise figures are valid and only the rate is zero. As a factor in the formula it
  // would turn every covariance into 0.
  const TempFile zero_rate("zero_rate.yaml",
                           "accelerometer_noise_density: 0.002\naccelerometer_random_walk: 0.0004\n"
                           "gyroscope_noise_density: 0.0002\ngyroscope_random_walk: 0.00003\nupdate_rate: 0.0\n");
  // A well-formed file with a usable rate but no noise figures, which is reported as missing data
  // rather than as a read error.
  const TempFile no_noise("no_noise.yaml", "imu0:\n  update_rate: 200.0\n  model: calibrated\n");
  // `.inf` is YAML's spelling of infinity. This file is turned down while it is being read, before
  // a covariance is calculated.
  const TempFile infinite("infinite.yaml",
                          "accelerometer_noise_density: .inf\naccelerometer_random_walk: 0.0004\n"
                          "gyroscope_noise_density: 0.0002\ngyroscope_random_walk: 0.00003\nupdate_rate: 200.0\n");
  // 1.0e200 is a finite double, so reading succeeds. The formula then squares 1.0e201, which
  // exceeds the double range of about 1.8e308 and gives infinity, so only the check on the results
  // can catch it.
  const TempFile huge("huge.yaml",
                      "accelerometer_noise_density: 1.0e200\naccelerometer_random_walk: 0.0004\n"
                      "gyroscope_noise_density: 0.0002\ngyroscope_random_walk: 0.00003\nupdate_rate: 200.0\n");

  auto config = build(noise_user_text(zero_rate.path()));
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message,
            "'" + zero_rate.path() + "' has a non-positive update_rate, which the covariances scale with");

  config = build(noise_user_text(no_noise.path()));
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message,
            "'" + no_noise.path() +
                "' carries no noise parameters, so imu.calibration.parameter_file.use_noise has nothing to "
                "derive from. Record a few hours of stationary data, run `dremtal noise` on it, and `dremtal "
                "merge` the result with the intrinsics.");

  config = build(noise_user_text(infinite.path()));
  ASSERT_FALSE(config);
  // Only the start of the message is fixed here; the remainder comes from the step that reads the
  // file.
  EXPECT_THAT(config.error().message,
              testing::StartsWith("Failed to read the IMU calibration '" + infinite.path() + "': "));

  config = build(noise_user_text(huge.path()));
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message, "'" + huge.path() + "' gives IMU covariances that are not finite and positive");

  // With use_noise off the file is never opened.
  EXPECT_TRUE(build("imu.calibration.parameter_file = \"" + zero_rate.path() + "\""));
}

// Lidar-only mode discards the mounting transform, and the user is told so only when there is
// something to discard. The transform that counts is the one in effect after both texts are
// combined, not just what the user wrote.
TEST(ConfigReader, LidarOnlyResetIsAnnouncedOnlyWhenAnExtrinsicWasSet) {
  const std::string message =
      "imu.lidar_only is on, so imu.from_lidar_transform is ignored and the trajectory is the Lidar's own.";
  log::CapturingSink sink(log::Level::Info);
  // The user text sets no transform, yet the notice appears, because the default text supplies
  // one.
  auto config = build("imu.lidar_only = true");
  ASSERT_TRUE(config);
  EXPECT_EQ(sink.count(message, log::Level::Info), 1u);
  // A tolerance of 0.0 makes this an exact comparison, so a tiny leftover translation would fail.
  EXPECT_TRUE(config->imu.from_lidar_transform.translation.isZero(0.0));

  // Without clearing, the notice from the first build would still be counted below.
  sink.clear();
  // An explicit zero translation replaces the default one, so nothing is lost by ignoring the
  // transform and no notice is given.
  config = build("imu.lidar_only = true\nimu.from_lidar_transform.translation = [0m, 0m, 0m]");
  ASSERT_TRUE(config);
  EXPECT_EQ(sink.count(message), 0u);
}

// The check for unused keys runs when the compiled user text is destroyed, because only then is it
// certain that no later read will use a key. Code that keeps that object alive also delays the
// warning.
TEST(ConfigReader, UnusedUserKeysWarnWhenTheUserConfigurationIsReleased) {
  log::CapturingSink sink(log::Level::Warn);
  {
    CompiledConfig defaults = compile_default();
    // Two keys go without effect, but only the unknown one should be reported. The Ackermann
    // offset is a known key that merely does not apply to the default kinematic model, so it must
    // not look like a spelling mistake.
    auto user =
        compile_user_config_text("registration.map.foo = 1\nwheel.ackermann.imu_to_rear_axle = [1m, 0m, 0m]", ".", {});
    ASSERT_TRUE(user);
    ASSERT_TRUE(build_config(defaults, *user));
    // The build has finished but the user text is still alive, so no warning may have been raised
    // yet.
    EXPECT_TRUE(sink.records().empty());
  }
  // Taken after the scope has closed, when the release of the user text has added its warning.
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Variable 'registration.map.foo' was never used.");
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, kConfigLogTarget);
}

// Extra lines, such as single settings handed over separately, are compiled together with the main
// text and reach the record in the same way.
TEST(ConfigReader, CompileUserTextAppendsExtraLines) {
  auto user =
      compile_user_config_text("lidar.vendor = Livox", ".", {"registration.max_iter = 7", "lidar.as_sync = true"});
  ASSERT_TRUE(user) << user.error().message;
  CompiledConfig defaults = compile_default();
  auto config = build_config(defaults, *user);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->intake.lidar.vendor, LidarVendor::Livox);
  EXPECT_EQ(config->registration.max_iter, 7u);
  EXPECT_TRUE(config->intake.lidar.as_sync);

  // The brace is never closed, so compilation itself fails and there is no object to pass to
  // build_config.
  auto broken = compile_user_config_text("registration {", ".", {});
  EXPECT_FALSE(broken);
}

// A build passes the configured level on to the logging code, where it stays after the Config is
// gone. Because that state outlives a build, the test plants a marker word before the cases in
// which it must see whether a write took place.
TEST(ConfigReader, LogLevelReachesTheLoggingFacade) {
  // Fetched before anything is built, to be compared with a second lookup at the end. The pointer
  // is null when the variable is not set, which the final comparison also handles.
  const char* const from_process_start = std::getenv(log::kLevelVariable);
  // The word is no real level, and it is accepted all the same: the setter stores text without
  // requiring a known level name. That makes it usable as a marker.
  ASSERT_TRUE(log::set_configured_level("unchanged"));
  ASSERT_TRUE(build(""));  // the default text's level
  EXPECT_EQ(log::configured_level(), "Warn");

  // The key is optional: absent from both texts, nothing is written.
  ASSERT_TRUE(log::set_configured_level("unchanged"));
  // The default line has to be removed as well, otherwise the default text would supply Warn and
  // overwrite the marker.
  ASSERT_TRUE(build("", without(std::string(default_config_text()), "log_level = Warn")));
  EXPECT_EQ(log::configured_level(), "unchanged");

  ASSERT_TRUE(build("output.terminal.log_level = \"debug\""));
  // The word is kept as the user wrote it, in lower case, while requested_level gives the level it
  // stands for.
  EXPECT_EQ(log::configured_level(), "debug");
  EXPECT_EQ(log::requested_level(), log::Level::Debug);

  // A number is not text, so the build fails and the level stored by the previous build must
  // remain.
  auto wrong = build("output.terminal.log_level = 3");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "Pattern mismatch for 'log_level'. Expected pattern for type `text or path`.");
  EXPECT_EQ(log::configured_level(), "debug");

  // The explicit length of 6 keeps the zero byte and the letters after it; without it the string
  // would end after `de`. Text with an embedded zero byte is refused, and the stored level stays
  // as it was.
  EXPECT_FALSE(log::set_configured_level(std::string("de\0bug", 6)));
  EXPECT_EQ(log::configured_level(), "debug");

  // Neither the maximum level nor the process environment is touched.
  EXPECT_EQ(log::max_level(), log::Level::Off);
  // Compares the two pointers, not the characters they point to. Equal pointers, or two nulls,
  // show that the lookup still yields the same entry.
  EXPECT_EQ(std::getenv(log::kLevelVariable), from_process_start);
}

// The parsers return either the enum value or an error, and comparing the result directly with an
// enum value fails the check if an error came back.
TEST(ConfigWords, MatchIgnoringCaseAndQuoteTheWordAsWritten) {
  // For the execution mode, hyphens and underscores are accepted between the words as well as any
  // letter case, so `single-core`, `Single_Core` and `SingleCore` are the same.
  EXPECT_EQ(parse_execution_mode("single-core"), ExecutionPolicy::SingleCore);
  EXPECT_EQ(parse_execution_mode("Single_Core"), ExecutionPolicy::SingleCore);
  EXPECT_EQ(parse_execution_mode("MULTI_CORE"), ExecutionPolicy::MultiCore);
  EXPECT_EQ(parse_execution_mode("auto"), ExecutionPolicy::Auto);
  // The message repeats the word with the user's own capitals, not the folded form used for
  // matching.
  EXPECT_EQ(parse_execution_mode("Fast").error().message,
            "Unknown parallelism execution mode: Fast. Expected 'Auto', 'SingleCore', or 'MultiCore'.");
  EXPECT_EQ(parse_qos("BestEffort"), Qos::BestEffort);
  EXPECT_EQ(parse_point_cloud_mode("compressed"), PointCloudMode::Compressed);
  EXPECT_EQ(parse_ahrs_method("FilterAccelerationAndCreateOrientation"),
            MadgwickSetting::FilterAccelerationAndCreateOrientation);
  // In the literal below, the string is split after the last hex escape because E is a hex digit:
  // written in one piece, the escape would swallow it and no longer describe a single byte.
  EXPECT_EQ(parse_lidar_vendor("SickMultiScan"), LidarVendor::SickMultiScan);
  // The Kelvin sign lower-cases to an ASCII k.
  EXPECT_EQ(parse_preprocessing_backend("BAC\xE2\x84\xAA"
                                        "END"),
            PreprocessingBackend::Backend);
  // These bytes are the UTF-8 form of a C with a cedilla. It folds to its own lower-case letter
  // and not to a plain c, so the word does not match Cpu, and the message returns the bytes
  // unchanged.
  EXPECT_EQ(parse_preprocessing_backend("\xC3\x87PU").error().message,
            "Unknown preprocessing backend: \xC3\x87PU. Expected 'Backend' or 'Cpu'.");
}

}  // namespace
}  // namespace corvane::core
