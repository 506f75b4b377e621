// The output, parallelism and sensor-driver keys, and the embedded default text as a
// whole: its values, its tags and its reading.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include <Eigen/Geometry>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane_core/config/default_config.h"
#include "corvane_core/config/reader.h"
#include "corvane_core/geometry/rotation.h"
#include "corvane_core/log.h"

#include "config_test_support.h"

namespace corvane::core {
namespace {

using testing_support::build;
using testing_support::compile_default;
using testing_support::FailureCase;
using testing_support::KeyFailures;
using testing_support::KeyValues;
using testing_support::ValueCase;
using testing_support::without;

// Checks how configuration text becomes a Config: the embedded default text is compiled, a user
// text is laid over it, and build_config reads the two into fields or stops with an error message.
// A hand-written table of defaults is the reference for the default text and for a
// default-constructed Config. The parameterized cases pair a short user text either with the
// fields it should change or with the message it should produce. Several failure cases hold more
// than one wrong value, which pins the order in which sections are read and checked. The last
// tests cover a key that is deliberately left unread and the projection of a rotation matrix.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Every field as the key tables give its default, written out field by field so that
// neither the default text nor Config{} is compared only with itself.
Config table_defaults() {
  // A field added to Config needs a line here. Without one it keeps the initial value that Config
  // itself gives it, so the comparison with Config{} could not reveal a wrong initializer.
  Config c;
  c.registration.neighbors_max_range = 5.0;
  c.registration.max_iter = 4;
  c.registration.map.resolution = 0.5;
  c.registration.map.capacity = 262144;
  c.registration.map.multi_resolution = true;
  c.registration.map.distribution_update_sensitivity = 10.0f;

  c.lidar.topic = "/ouster/points";
  c.lidar.qos_reliability = Qos::Reliable;
  c.lidar.subscriber_mode = PointCloudMode::PointCloud2;
  c.lidar.covariance = 0.001;

  c.wheel.topic = "/odom_experimental";
  c.wheel.qos_reliability = Qos::Reliable;
  // Unset, as opposed to zero. The wheel covariance has a second place in c.intake.wheel, which
  // starts unset as well, so a changed default has to be written in both.
  c.wheel.covariance = std::nullopt;
  c.wheel.kinematic_constraint_std = 0.001;
  c.wheel.kinematic_model = {KinematicModelKind::Full3D, Eigen::Vector3d::Zero()};

  c.imu.topic = "/ouster/imu";
  c.imu.qos_reliability = Qos::Reliable;
  c.imu.initial_setup = 0.1;
  c.imu.from_lidar_transform.translation = {-0.006253, 0.011775, 0.028535};
  // This rotation is held as a matrix, while the one for the base link further down is a
  // quaternion; both defaults are the identity.
  c.imu.from_lidar_transform.rotation = Eigen::Matrix3d::Identity();
  c.imu.from_lidar_transform.estimate_online = false;
  c.imu.covariance_acceleration = Eigen::Vector3d::Constant(0.1);
  c.imu.covariance_gyroscope = Eigen::Vector3d::Constant(0.1);
  c.imu.covariance_gyroscope_bias = Eigen::Vector3d::Constant(0.0001);
  c.imu.covariance_acceleration_bias = Eigen::Vector3d::Constant(0.0001);
  c.imu.lidar_only = false;

  auto& out = c.output;
  out.terminal.ui = true;
  out.terminal.debug_fps = 0;  // debug is off
  out.rerun.enabled = false;
  out.rerun.server_addr = "127.0.0.1:9876";
  out.rerun.map.enabled = false;
  out.rerun.map.publish_interval = 1.0;
  out.rerun.map.visual_scale = 3.0f;
  // With the file and the directory both unset, the metadata path has to be unset too: the rules
  // tested below refuse metadata without a file, metadata together with a directory, and a file
  // together with a directory.
  out.mcap.file = std::nullopt;
  out.mcap.rosbag_dir = std::nullopt;
  out.mcap.rosbag_metadata = std::nullopt;
  out.mcap.cloud_topic = "/registered";
  out.mcap.odom_topic = "/odom";
  out.mcap.path_topic = "/path";
  out.mcap.tf_topic = "/tf";
  out.logger_prefix = "corvane";
  out.lio_odometry_msg_qos = Qos::Reliable;
  out.odometry_rate = OdometryRate::Lidar;
  out.imu_ahrs_filtered_topic = "imu/filtered";
  out.lio_path_msg_qos = Qos::SystemDefault;
  out.imu_odometry_msg_qos = Qos::SystemDefault;
  out.imu_path_msg_qos = Qos::SystemDefault;
  out.imu_ahrs_filtered_msg_qos = Qos::Reliable;
  out.publisher_mode = PointCloudMode::PointCloud2;
  out.base_link.frame_id = std::nullopt;
  out.base_link.from_lidar_transform.use_tf_tree = false;
  out.base_link.from_lidar_transform.translation = Eigen::Vector3d::Zero();
  // The scalar part comes last in from_xyzw, so (0, 0, 0, 1) is the identity rotation. The C
  // record puts w first, so the two orders must not be mixed up.
  out.base_link.from_lidar_transform.rotation = Quaternion::from_xyzw(0.0, 0.0, 0.0, 1.0);

  // A plain count of threads. Zero is reserved for using every core, which is also what the word
  // 'all' is stored as.
  c.parallelism.num_threads = 3;
  c.parallelism.cpu_only = false;

  // Sections with the same name exist both directly in Config and under intake, and one section of
  // the text can fill both: output.logger_prefix lands in c.output, output.global_frame in
  // c.intake.output. A test that changes a key has to edit the right one.
  auto& in = c.intake;
  in.wheel.covariance = std::nullopt;
  in.wheel.to_imu_use_tf_tree = false;
  in.wheel.to_imu_rotation = Eigen::Matrix3d::Identity();
  // The braced lists from here on are positional. Reordering members of these structs changes
  // which field a number reaches, and where neighbouring types convert into each other the
  // compiler does not object.
  in.imu.calibration = {std::nullopt, 100, 0.0, true};
  in.imu.gravity = 9.81;
  in.imu.ahrs_method = MadgwickSetting::Disable;
  in.imu.from_lidar_use_tf_tree = false;
  auto& filter = in.preprocessing.filter;
  // Infinite bounds on the three axes leave no finite coordinate outside the box, so the default
  // box removes nothing by its limits. The range of the distance filter is open only at the top:
  // it starts at 4.0.
  filter.bounding_box = {{-kInf, kInf}, {-kInf, kInf}, {-kInf, kInf}, false};
  filter.distance = {{4.0f, kInf}, false};
  // The limits are pi rounded to float, on both sides, so the default field of view spans the full
  // circle.
  filter.horizontal_fov = {false, {-3.1415927f, 3.1415927f}, {1.0f, 0.0f}, false};
  filter.polygon_2d = {std::nullopt, false, ""};
  filter.intensity = {{-kInf, kInf}, false};
  in.preprocessing.downsample = {1, 0.25f, true, PreprocessingBackend::Backend};
  in.preprocessing.initial_scan_accumulate = 3;
  in.output.global_frame = "lio_init";
  // Durations are held in seconds as floating-point numbers; the Terminal case below shows 250ms
  // arriving as 0.25.
  in.output.warning_debounce = 1.0;
  // In order: the decision threshold in standard deviations, the samples per mode, and the
  // execution mode. The Parallelism case below sets the same three by key and expects {0.0, 1,
  // SingleCore}.
  in.parallelism = {2.0, 20, ExecutionPolicy::Auto};
  in.lidar.as_sync = false;
  in.lidar.vendor = LidarVendor::NoTimestamp;

  auto& drivers = c.sensor_drivers;
  drivers.lidar.type = LidarDriverType::Disabled;
  auto& velodyne = drivers.lidar.velodyne;
  velodyne.model = VelodyneModel::Vlp32c;
  // The IPv4 wildcard address, which binds on every local interface. The key takes a numeric
  // address only; a host name is refused, as the VelodyneBindHostName case shows.
  velodyne.bind_address = "0.0.0.0";
  // The failure cases lean on these port defaults. VelodynePortsEqual sets only position_port, to
  // 2368, and RobosensePortsEqual sets only difop_port, to 6699, so each collides with the default
  // of the other port. If a default changes here, the matching case must change with it.
  velodyne.data_port = 2368;
  velodyne.position_port = 8308;
  velodyne.device_ip = std::nullopt;
  // This list has a fourth entry, a flag that the timestamp settings of the other drivers lack.
  // The mode is a separate enum for each driver, because the accepted words differ: Sensor is
  // valid here but refused for Ouster, which takes Ptp or Host.
  velodyne.timestamp = {0.02, 15.0, VelodyneTimestampMode::Sensor, true};
  velodyne.frame_id = "velodyne";
  velodyne.cut_angle = 0.0;
  auto& robosense = drivers.lidar.robosense;
  robosense.model = RobosenseModel::M1;
  robosense.bind_address = "0.0.0.0";
  robosense.msop_port = 6699;
  robosense.difop_port = 7788;
  robosense.device_ip = std::nullopt;
  robosense.timestamp = {0.02, 15.0, RobosenseTimestampMode::Sensor};
  robosense.frame_id = "rslidar";
  drivers.imu.type = ImuDriverType::Disabled;
  auto& xsens = drivers.imu.xsens;
  // Both values must be positive, and the output rate may not go beyond 2000; the limits
  // themselves are tried in the XsensLimits case.
  xsens.baudrate = 115200;
  xsens.output_rate = 400;
  xsens.coordinate_system = CoordinateSystem::Enu;
  xsens.timestamp = {0.02, 15.0, XsensTimestampMode::Utc};
  xsens.port = "/dev/ttyUSB0";
  xsens.frame_id = "imu";
  xsens.configure_device = true;
  auto& ouster = drivers.ouster;
  ouster.bind_address = "0.0.0.0";
  // The two Ouster ports follow the same rule as the port pairs above: non-zero and different from
  // each other.
  ouster.lidar_port = 7502;
  ouster.imu_port = 7503;
  // The address and the metadata path are unset by default, so a configuration that selects Ouster
  // as its driver depends on the hostname below not being empty.
  ouster.device_ip = std::nullopt;
  ouster.metadata_path = std::nullopt;
  ouster.timestamp = {0.02, 15.0, OusterTimestampMode::Ptp};
  ouster.hostname = "os-sensor.local";  // ours to choose
  ouster.lidar_frame_id = "os_sensor";
  ouster.imu_frame_id = "os_imu";
  return c;
}

// Builds from the default text with nothing laid over it and holds the result against the table,
// which ties three descriptions of the defaults together: the embedded text, the member
// initializers of Config, and the list above.
TEST(DefaultConfiguration, EmptyUserTextGivesTheTableDefaults) {
  // The sink has to exist before the first compile so that warnings from compiling and building
  // are captured as well.
  log::CapturingSink sink(log::Level::Warn);
  {
    CompiledConfig defaults = compile_default();
    auto user = compile_user_config_text("", ".", {});
    ASSERT_TRUE(user);
    auto config = build_config(defaults, *user);
    ASSERT_TRUE(config) << config.error().message;
    // The first comparison covers the default text as read by build_config, the second the
    // initializers in the structs. If only one fails, that tells which of the two has drifted from
    // the table.
    EXPECT_EQ(*config, table_defaults());
    EXPECT_EQ(Config{}, table_defaults());
    // Every key the default assigns was read: a misspelt or stray key shows here.
    EXPECT_THAT(defaults.unused_keys(), testing::IsEmpty());
  }
  // Checked after the inner block has closed, so the compiled texts are already destroyed and a
  // warning logged during their destruction would be counted too.
  EXPECT_TRUE(sink.records().empty());
}

// Collects the key of every tag in the default text and requires exactly the list below, so both a
// forgotten tag and an extra one fail.
TEST(DefaultConfiguration, TagsExactlyTheRecommendedKeys) {
  const CompiledConfig defaults = compile_default();
  std::vector<std::string> tagged;
  for (const Tag& tag : defaults.tags()) {
    // A tag with another name fails here, yet its key is still collected, so the comparison below
    // goes on to show which key carries it.
    EXPECT_EQ(tag.name, "recommended");
    tagged.push_back(tag.key);
  }
  // ElementsAre compares position by position, so the collected keys are sorted and the expected
  // list has to stay in the same byte order. A newly tagged key goes in at its sorted place, not
  // at the end. A key tagged twice would appear twice and fail.
  std::sort(tagged.begin(), tagged.end());
  EXPECT_THAT(
      tagged,
      testing::ElementsAre(
          "imu.from_lidar_transform.estimate_online", "imu.from_lidar_transform.rotation",
          "imu.from_lidar_transform.translation", "imu.from_lidar_transform.use_tf_tree", "imu.qos.reliability",
          "imu.topic", "lidar.qos.reliability", "lidar.topic", "lidar.vendor", "output.base_link.frame_id",
          "output.base_link.from_lidar_transform.rotation", "output.base_link.from_lidar_transform.translation",
          "output.base_link.from_lidar_transform.use_tf_tree", "output.global_frame", "output.odometry_rate",
          "output.terminal.log_level", "output.terminal.ui", "parallelism.execution_mode", "parallelism.num_threads",
          "preprocessing.downsample.bypass_output_downsample", "registration.map.capacity",
          "registration.map.resolution", "wheel.ackermann.imu_to_rear_axle", "wheel.kinematic_model"));
}

// Every key but the optional and conditional ones is required: with its assignment
// removed from the default text, the build fails naming it.
TEST(DefaultConfiguration, EveryKeyIsRequired) {
  // The test edits the default text itself rather than a copy written here, so a key added to that
  // text is covered without a change to this loop.
  const std::string text(default_config_text());
  // The baseline for two later checks: each removal must lower the number of keys by exactly one,
  // and the number of keys tried must account for all of them.
  const std::size_t key_count = compile_default().keys().size();
  std::vector<std::string> lines;
  // Splits the text into lines without their newlines. For the last line find may return npos,
  // which min cuts back to the text size; start then passes the end and the loop stops. With
  // "a\nb" the lines are "a" and "b", and start ends at 4, beyond the size of 3. A closing newline
  // adds no empty line.
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.emplace_back(text, start, end - start);
    start = end + 1;
  }
  std::size_t checked = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t first = lines[i].find_first_not_of(' ');
    // Blank lines, comments and lines without " = ", such as section openings and closing braces,
    // hold no assignment to remove. This relies on the default text putting a space on both sides
    // of the equals sign; an assignment written differently would be passed over and show up in
    // the final count.
    if (first == std::string::npos || lines[i][first] == '#' || lines[i].find(" = ") == std::string::npos) continue;
    std::size_t last = i;  // a matrix spans the lines up to its closing bracket
    // Walks down until a line whose first visible character is the closing bracket. A row such as
    // "[1.0, 0.0, 0.0]," starts with an opening bracket, so the walk goes on. A matrix may not
    // contain a blank line: both searches would return npos there, compare equal and end the walk
    // early.
    if (lines[i].ends_with("[")) {
      while (last + 1 < lines.size() && lines[last].find_first_not_of(' ') != lines[last].find(']')) ++last;
    }
    std::string changed;
    // Puts the text together again without lines i to last. Sections stay open and closed as
    // before, because only whole assignments are left out.
    for (std::size_t k = 0; k < lines.size(); ++k) {
      if (k < i || k > last) changed += lines[k] + "\n";
    }
    // A build that stops at a missing key leaves later keys unread, so the warning about unused
    // keys is switched off for these texts.
    auto compiled = CompiledConfig::compile(changed, ".", {.warn_unused = false});
    ASSERT_TRUE(compiled) << lines[i] << "\n" << compiled.error().message;
    // Exactly one key must be gone. This catches a removal that took a neighbouring assignment
    // along, or one that left the key assigned elsewhere in the text, before the error message is
    // judged. As an ASSERT it ends the whole test, not just this round.
    ASSERT_EQ(compiled->keys().size(), key_count - 1) << lines[i];
    auto user = compile_user_config_text("", ".", {});
    auto config = build_config(*compiled, *user);
    // The name as written on the line, without indentation. Inside a section it can be a relative,
    // dotted name, and it is never extended to the full key.
    const std::string name = lines[i].substr(first, lines[i].find(" = ") - first);
    // These three may be absent and the build still succeeds. debug_fps is one of them because it
    // is read only while debug is on, which the default leaves off. The comparison uses the name
    // exactly as the line spells it, so it would no longer match if the default text wrote one of
    // them in dotted form.
    if (name == "log_level" || name == "debug_fps" || name == "imu_to_rear_axle") {
      EXPECT_TRUE(config) << name;
      continue;
    }
    ASSERT_FALSE(config) << name;
    EXPECT_THAT(config.error().message, testing::EndsWith("' not found in any configuration.")) << name;
    // Only the last part of the name is looked for. For a name without a dot rfind returns npos,
    // and npos + 1 wraps to 0, so the whole name is taken; "qos.reliability" would give
    // "reliability".
    EXPECT_THAT(config.error().message, testing::HasSubstr(name.substr(name.rfind('.') + 1))) << name;
    ++checked;
  }
  // The three exempt keys skip the counter by continue, so the total must be the key count less 3.
  // A smaller number means that the line filter above missed an assignment. Making another key
  // optional requires changing both the list of names and this 3.
  EXPECT_EQ(checked, key_count - 3);
}

// The generator at the end makes the case name part of the test name, so names must be unique
// within this instantiation and may contain only letters, digits and underscores. A case with an
// empty lambda expects its text to change nothing: a negative debug_fps passes there because debug
// is off.
INSTANTIATE_TEST_SUITE_P(
    OutputAndParallelism, KeyValues,
    testing::Values(
        ValueCase{"DebugRate", "output.terminal { debug = true\n debug_fps = 2147483647 }",
                  [](Config& c) { c.output.terminal.debug_fps = 2147483647; }},
        ValueCase{"DebugRateUnreadWhenDebugIsOff", "output.terminal.debug_fps = -5", [](Config&) {}},
        ValueCase{"Terminal", "output.terminal { ui = false\n warning_debounce = 250ms }",
                  [](Config& c) {
                    c.output.terminal.ui = false;
                    // The key sits under output.terminal, but its value is stored in the intake
                    // part, converted from 250ms to 0.25 seconds.
                    c.intake.output.warning_debounce = 0.25;
                  }},
        ValueCase{"RerunZeroAndNegativeZeroInterval",
                  "output.rerun = true\noutput.rerun.map = true\noutput.rerun.map.publish_interval = -0s\n"
                  "output.rerun.server_addr = p\"viewer:9876\"",
                  [](Config& c) {
                    // Assigning a bool to the section itself sets its enabled field, and keys
                    // below the same section can still be assigned afterwards.
                    c.output.rerun.enabled = true;
                    c.output.rerun.map.enabled = true;
                    // Negative zero passes the rule that the interval must not be negative, since
                    // -0.0 < 0.0 is false. PublishIntervalNegative below uses -1s, which does
                    // break it.
                    c.output.rerun.map.publish_interval = -0.0;
                    // This key takes a path literal, written p"...", as well as quoted text.
                    // Address keys such as bind_address accept text only.
                    c.output.rerun.server_addr = "viewer:9876";
                  }},
        ValueCase{"McapFileWithMetadata",
                  "output.mcap { file = \"/tmp/a.mcap\"\n rosbag_metadata = p\"m.yaml\"\n tf_topic = tf }",
                  [](Config& c) {
                    c.output.mcap.file = "/tmp/a.mcap";
                    // Metadata is allowed here because the same text also names a file. Together
                    // with a directory, or alone, it is refused.
                    c.output.mcap.rosbag_metadata = "m.yaml";
                    // An unquoted word counts as text, and the topic is kept as written: no
                    // leading slash is added.
                    c.output.mcap.tf_topic = "tf";
                  }},
        ValueCase{"McapRosbagDir", "output.mcap.rosbag_dir = \"/tmp/bag\"",
                  [](Config& c) { c.output.mcap.rosbag_dir = "/tmp/bag"; }},
        ValueCase{"WordsAndTopics",
                  "output { odometry_rate = imu_and_lidar\n publisher_mode = COMPRESSED\n"
                  " lio_path_msg_qos = besteffort\n imu_ahrs_filtered_msg_qos = \"SystemDefault\"\n"
                  " global_frame = map\n logger_prefix = p\"robot\" }",
                  [](Config& c) {
                    // The words are matched without regard to case and underscores: imu_and_lidar,
                    // COMPRESSED and besteffort all find their enum values. The QoS word may be
                    // bare or quoted, but as a path literal it is refused, unlike the odometry
                    // rate in the next case.
                    c.output.odometry_rate = OdometryRate::ImuAndLidar;
                    c.output.publisher_mode = PointCloudMode::Compressed;
                    c.output.lio_path_msg_qos = Qos::BestEffort;
                    c.output.imu_ahrs_filtered_msg_qos = Qos::SystemDefault;
                    c.intake.output.global_frame = "map";
                    c.output.logger_prefix = "robot";
                  }},
        ValueCase{"OdometryRatePath", "output.odometry_rate = p\"ImuAndLidar\"",
                  [](Config& c) { c.output.odometry_rate = OdometryRate::ImuAndLidar; }},
        ValueCase{"BaseLink",
                  "output.base_link { frame_id = \"base_link\"\n"
                  " from_lidar_transform { use_tf_tree = true\n translation = [10cm, -2cm, 1.5m] } }",
                  [](Config& c) {
                    auto& link = c.output.base_link;
                    link.frame_id = "base_link";
                    link.from_lidar_transform.use_tf_tree = true;
                    // Lengths are converted to metres: 10cm becomes 0.1 and -2cm becomes -0.02. A
                    // unit is mandatory, so the same vector written with bare numbers fails in
                    // TranslationWithoutUnits.
                    link.from_lidar_transform.translation = {0.1, -0.02, 1.5};
                  }},
        ValueCase{"ThreadsAllUpperCase", "parallelism.num_threads = ALL",
                  [](Config& c) { c.parallelism.num_threads = 0; }},
        ValueCase{"ThreadsAllQuoted", "parallelism.num_threads = \"all\"",
                  [](Config& c) { c.parallelism.num_threads = 0; }},
        ValueCase{"ThreadsZero", "parallelism.num_threads = 0", [](Config& c) { c.parallelism.num_threads = 0; }},
        ValueCase{"ThreadsCount", "parallelism.num_threads = 12", [](Config& c) { c.parallelism.num_threads = 12; }},
        ValueCase{"Parallelism",
                  "parallelism { cpu_only = true\n execution_mode = \"single-core\"\n"
                  " decision_threshold_stddevs = 0.0\n decision_samples_per_mode = 1 }",
                  [](Config& c) {
                    c.parallelism.cpu_only = true;
                    // Both numbers sit on the edge of what is allowed: a threshold of 0.0 passes
                    // while -0.5 does not, and one sample passes while zero does not. The hyphen
                    // in "single-core" is ignored like the underscore in the multi_core case.
                    c.intake.parallelism = {0.0, 1, ExecutionPolicy::SingleCore};
                  }},
        ValueCase{"ExecutionModeMultiCore", "parallelism.execution_mode = p\"multi_core\"",
                  [](Config& c) { c.intake.parallelism.execution_mode = ExecutionPolicy::MultiCore; }},
        ValueCase{"NegativeZeroThreshold", "parallelism.decision_threshold_stddevs = -0.0",
                  [](Config& c) { c.intake.parallelism.decision_threshold_stddevs = -0.0; }}),
    [](const testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

// Driver settings are parsed and checked whether or not the driver is selected. One exception is
// the Ouster hostname, which may be empty as long as Ouster drives neither the lidar nor the IMU.
INSTANTIATE_TEST_SUITE_P(
    SensorDrivers, KeyValues,
    testing::Values(
        ValueCase{"VelodyneWords",
                  "lidar.driver { type = velodyne\n velodyne.model = VLP32C\n velodyne.timestamp.mode = HOST }",
                  [](Config& c) {
                    // The text also sets the model to VLP32C, but that is the default already, so
                    // no line for it is needed; the case shows that the word is accepted.
                    c.sensor_drivers.lidar.type = LidarDriverType::Velodyne;
                    c.sensor_drivers.lidar.velodyne.timestamp.mode = VelodyneTimestampMode::Host;
                  }},
        ValueCase{"VelodyneAddressesAndPorts",
                  "lidar.driver.velodyne { bind_address = \"::1\"\n device_ip = \"fe80::1\"\n"
                  " data_port = 65535\n position_port = 1\n cut_angle = -3.14\n frame_id = vlp }",
                  [](Config& c) {
                    auto& v = c.sensor_drivers.lidar.velodyne;
                    // IPv6 addresses are valid for both keys. A zone suffix is not: the failure
                    // case with fe80::1%eth0 is refused.
                    v.bind_address = "::1";
                    v.device_ip = "fe80::1";
                    // The two ports take the ends of the allowed range, 65535 and 1. One step
                    // further, 65536 gives the range message and 0 the message about non-zero,
                    // distinct ports.
                    v.data_port = 65535;
                    v.position_port = 1;
                    v.cut_angle = -3.14;
                    v.frame_id = "vlp";
                  }},
        ValueCase{"RobosenseWords", "lidar.driver.robosense { model = mx\n timestamp.mode = host }",
                  [](Config& c) {
                    c.sensor_drivers.lidar.robosense.model = RobosenseModel::Mx;
                    c.sensor_drivers.lidar.robosense.timestamp.mode = RobosenseTimestampMode::Host;
                  }},
        ValueCase{"XsensLimits",
                  "imu.driver { type = Xsens\n xsens { baudrate = 4294967295\n output_rate = 2000\n"
                  " coordinate_system = ned\n timestamp.mode = Host } }",
                  [](Config& c) {
                    c.sensor_drivers.imu.type = ImuDriverType::Xsens;
                    auto& x = c.sensor_drivers.imu.xsens;
                    // The largest 32-bit unsigned value, 2^32 - 1. The next number, 4294967296,
                    // fails in the conversion and never reaches the check for positive values.
                    x.baudrate = 4294967295u;
                    // The limit is inclusive: 2000 passes and 2001 is refused below.
                    x.output_rate = 2000;
                    x.coordinate_system = CoordinateSystem::Ned;
                    x.timestamp.mode = XsensTimestampMode::Host;
                  }},
        ValueCase{"OusterFromMetadataFile",
                  "lidar.driver.type = Ouster\nsensor_drivers.ouster { hostname = \"\"\n"
                  " metadata_path = \"meta.json\"\n device_ip = \"192.168.1.201\"\n timestamp.mode = host }",
                  [](Config& c) {
                    c.sensor_drivers.lidar.type = LidarDriverType::Ouster;
                    auto& o = c.sensor_drivers.ouster;
                    // An empty hostname is accepted although Ouster is selected, because the text
                    // gives a metadata path. Without that path the same setting fails, for the
                    // lidar and for the IMU alike.
                    o.hostname = "";
                    o.metadata_path = "meta.json";
                    o.device_ip = "192.168.1.201";
                    o.timestamp.mode = OusterTimestampMode::Host;
                  }},
        ValueCase{"OusterHostNameNeededOnlyWhenDriven", "sensor_drivers.ouster.hostname = \"\"",
                  [](Config& c) { c.sensor_drivers.ouster.hostname = ""; }}),
    [](const testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

// Ends in " = " so that a case only has to append the matrix. Being a std::string, it makes the +
// with a literal a concatenation.
const std::string kOutputRotation = "output.base_link.from_lidar_transform.rotation = ";
// The brace is left open on purpose: a case either closes it at once or adds another key first and
// then closes it.
const std::string kFileAndDir = "output.mcap { file = \"/tmp/a.mcap\"\n rosbag_dir = \"/tmp/bag\"\n";

// The debug_fps cases switch debug on, since the key would otherwise not be read. The visual scale
// is judged after narrowing to float: a tiny positive number becomes 0, and forty nines, about
// 1e40, exceed the largest float of about 3.4e38. In RotationSingular the third row is the sum of
// the first two, so the determinant is 0. In McapAllThreeReportsTheFirstRule two rules are broken
// and the one on file and directory wins.
INSTANTIATE_TEST_SUITE_P(
    Output, KeyFailures,
    testing::Values(
        FailureCase{"UiNotBool", "output.terminal.ui = 1",
                    "Pattern mismatch for 'ui'. Expected pattern for type `bool`."},
        FailureCase{"DebugRateTooLarge", "output.terminal { debug = true\n debug_fps = 3000000000 }",
                    "Failed to convert 'debug_fps' to type `32-bit integer`: 3000000000 is outside 0..=2147483647"},
        FailureCase{"DebugRateNegative", "output.terminal { debug = true\n debug_fps = -5 }",
                    "Failed to convert 'debug_fps' to type `32-bit integer`: -5 is outside 0..=2147483647"},
        FailureCase{"DebugRateFloat", "output.terminal { debug = true\n debug_fps = 1.0 }",
                    "Pattern mismatch for 'debug_fps'. Expected pattern for type `32-bit integer`."},
        FailureCase{"DebounceWithoutUnit", "output.terminal.warning_debounce = 1",
                    "Pattern mismatch for 'warning_debounce'. Expected pattern for type `duration`."},
        FailureCase{"PublishIntervalNegative", "output.rerun.map.publish_interval = -1s",
                    "output.rerun.map.publish_interval must be finite and non-negative"},
        FailureCase{"VisualScaleZero", "output.rerun.map.visual_scale = 0.0",
                    "output.rerun.map.visual_scale must be finite and positive"},
        FailureCase{"VisualScaleVanishesAsFloat",
                    "output.rerun.map.visual_scale = 0.00000000000000000000000000000000000000000000001",
                    "output.rerun.map.visual_scale must be finite and positive"},
        FailureCase{"VisualScaleBeyondFloat", "output.rerun.map.visual_scale = " + std::string(40, '9') + ".0",
                    "output.rerun.map.visual_scale must be finite and positive"},
        // Both visualisation values are read before either is checked.
        FailureCase{"VisualScaleReadBeforeTheIntervalCheck",
                    "output.rerun.map { publish_interval = -1s\n visual_scale = 3 }",
                    "Pattern mismatch for 'visual_scale'. Expected pattern for type `float`."},
        FailureCase{"McapFileAndDir", kFileAndDir + "}",
                    "output.mcap.file and output.mcap.rosbag_dir are mutually exclusive"},
        FailureCase{"McapAllThreeReportsTheFirstRule", kFileAndDir + " rosbag_metadata = \"m.yaml\" }",
                    "output.mcap.file and output.mcap.rosbag_dir are mutually exclusive"},
        FailureCase{"McapMetadataWithDir", "output.mcap { rosbag_dir = \"/tmp/bag\"\n rosbag_metadata = \"m.yaml\" }",
                    "output.mcap.rosbag_metadata cannot be combined with output.mcap.rosbag_dir; rosbag_dir "
                    "always writes its own metadata.yaml"},
        FailureCase{"McapMetadataAlone", "output.mcap.rosbag_metadata = \"m.yaml\"",
                    "output.mcap.rosbag_metadata requires output.mcap.file"},
        FailureCase{"McapFileNotText", "output.mcap.file = 1",
                    "Pattern mismatch for 'file'. Expected pattern for type `optional text`."},
        FailureCase{"QosWord", "output.imu_path_msg_qos = Sometimes", "Unknown reliability setting."},
        FailureCase{"QosPath", "output.lio_odometry_msg_qos = p\"Reliable\"",
                    "Pattern mismatch for 'lio_odometry_msg_qos'. Expected pattern for type `Qos`."},
        FailureCase{"OdometryRateWord", "output.odometry_rate = ImuOnly",
                    "invalid output.odometry_rate 'ImuOnly'. Expected Lidar or ImuAndLidar"},
        FailureCase{"OdometryRateNotText", "output.odometry_rate = 1",
                    "Pattern mismatch for 'odometry_rate'. Expected pattern for type `OdometryRate`."},
        FailureCase{"PublisherModeWord", "output.publisher_mode = Raw",
                    "Unknown point-cloud mode 'Raw'. Expected Compressed or PointCloud2."},
        FailureCase{"TopicNotText", "output.mcap.odom_topic = true",
                    "Pattern mismatch for 'odom_topic'. Expected pattern for type `text or path`."},
        FailureCase{"TranslationTooShort", "output.base_link.from_lidar_transform.translation = [1m, 2m]",
                    "Expected three vector components."},
        FailureCase{"TranslationWithoutUnits", "output.base_link.from_lidar_transform.translation = [0.0, 0.0, 0.0]",
                    "All components must be length values."},
        FailureCase{"RotationIntegers", kOutputRotation + "[[1, 0, 0], [0, 1, 0], [0, 0, 1]]",
                    "Matrix element must be a float."},
        FailureCase{"RotationSingular", kOutputRotation + "[[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [1.0, 1.0, 0.0]]",
                    "output.base_link.from_lidar_transform.rotation is singular, so it names no rotation"},
        FailureCase{"RotationZero", kOutputRotation + "[[0.0, 0.0, 0.0], [0.0, 0.0, 0.0], [0.0, 0.0, 0.0]]",
                    "output.base_link.from_lidar_transform.rotation is singular, so it names no rotation"},
        FailureCase{"RotationReflection", kOutputRotation + "[[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, -1.0]]",
                    "output.base_link.from_lidar_transform.rotation is a reflection (negative determinant), not a "
                    "rotation"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The word "all" must match in full, so a trailing space is refused, and so is a path literal. A
// sample count of -1 fails while being converted to a count, but 0 converts and fails the later
// check, hence the two different messages. ReadingOrder has a wrong value in three sections, and
// only the one in output is reported, because reading stops at the first error.
INSTANTIATE_TEST_SUITE_P(
    Parallelism, KeyFailures,
    testing::Values(
        FailureCase{"ThreadsFloat", "parallelism.num_threads = 2.0",
                    "parallelism.num_threads must be an integer or 'all'"},
        FailureCase{"ThreadsWord", "parallelism.num_threads = any",
                    "parallelism.num_threads must be an integer or 'all'"},
        FailureCase{"ThreadsLongerWord", "parallelism.num_threads = \"all \"",
                    "parallelism.num_threads must be an integer or 'all'"},
        FailureCase{"ThreadsPath", "parallelism.num_threads = p\"all\"",
                    "parallelism.num_threads must be an integer or 'all'"},
        FailureCase{"ThreadsLength", "parallelism.num_threads = 3m",
                    "parallelism.num_threads must be an integer or 'all'"},
        FailureCase{"ThreadsBool", "parallelism.num_threads = true",
                    "parallelism.num_threads must be an integer or 'all'"},
        FailureCase{"ThreadsNegative", "parallelism.num_threads = -1",
                    "parallelism.num_threads must not be negative; 0 or 'all' uses every core"},
        FailureCase{"CpuOnlyNotBool", "parallelism.cpu_only = no",
                    "Pattern mismatch for 'cpu_only'. Expected pattern for type `bool`."},
        FailureCase{"ExecutionModeWord", "parallelism.execution_mode = fast",
                    "Unknown parallelism execution mode: fast. Expected 'Auto', 'SingleCore', or 'MultiCore'."},
        FailureCase{"ExecutionModeNotText", "parallelism.execution_mode = 2",
                    "Pattern mismatch for 'execution_mode'. Expected pattern for type `ExecutionPolicy`."},
        FailureCase{"ThresholdNegative", "parallelism.decision_threshold_stddevs = -0.5",
                    "parallelism.decision_threshold_stddevs must be finite and non-negative"},
        FailureCase{"ThresholdInteger", "parallelism.decision_threshold_stddevs = 2",
                    "Pattern mismatch for 'decision_threshold_stddevs'. Expected pattern for type `float`."},
        FailureCase{"SamplesZero", "parallelism.decision_samples_per_mode = 0",
                    "parallelism.decision_samples_per_mode must be greater than zero"},
        FailureCase{
            "SamplesNegative", "parallelism.decision_samples_per_mode = -1",
            "Failed to convert 'decision_samples_per_mode' to type `count`: -1 is negative, a count starts at 0"},
        FailureCase{"SamplesFloat", "parallelism.decision_samples_per_mode = 20.0",
                    "Pattern mismatch for 'decision_samples_per_mode'. Expected pattern for type `count`."},
        // output is read before preprocessing, preprocessing before parallelism.
        FailureCase{"ReadingOrder",
                    "parallelism.num_threads = any\npreprocessing.downsample.backend = Gpu\n"
                    "output.odometry_rate = ImuOnly",
                    "invalid output.odometry_rate 'ImuOnly'. Expected Lidar or ImuAndLidar"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Two cases append text with a NUL in the middle and pass its length to std::string, since
// construction from a bare literal would stop at the NUL. The length counts the quotes and the NUL
// but not the terminator: "bind_address = " is 15, then 1 + 7 + 1 + 8 + 1 gives 33. Editing such a
// text means counting again.
const std::string kVelodyne = "lidar.driver.velodyne.";

// A port of 0 lies outside 1..=65535 but is reported by the later rule on non-zero, distinct
// ports; 65536 and negative numbers get the range message. Cases with a second wrong key fix the
// order of checks: the Velodyne skew and timeout wait until the Xsens timestamp mode has been
// read, while the Robosense pair is checked before the IMU driver type. Moving a check in the
// reader changes which message these texts give.
INSTANTIATE_TEST_SUITE_P(
    SensorDrivers, KeyFailures,
    testing::Values(
        FailureCase{"LidarType", "lidar.driver.type = Livox",
                    "invalid lidar.driver.type 'Livox'; expected Disabled, Velodyne, Ouster, or Robosense"},
        FailureCase{"LidarTypeNotText", "lidar.driver.type = 1",
                    "Pattern mismatch for 'type'. Expected pattern for type `LidarDriverType`."},
        FailureCase{"LidarTypePath", "lidar.driver.type = p\"Velodyne\"",
                    "Pattern mismatch for 'type'. Expected pattern for type `LidarDriverType`."},
        FailureCase{"VelodyneModel", kVelodyne + "model = HDL64", "unsupported Velodyne model 'HDL64'"},
        FailureCase{"VelodyneModelNotText", kVelodyne + "model = 16",
                    "Pattern mismatch for 'model'. Expected pattern for type `VelodyneModel`."},
        FailureCase{"VelodyneBindHostName", kVelodyne + "bind_address = \"sensor-1\"",
                    "lidar.driver.velodyne.bind_address must be an IP address"},
        FailureCase{"VelodyneBindEmpty", kVelodyne + "bind_address = \"\"",
                    "lidar.driver.velodyne.bind_address must be an IP address"},
        FailureCase{"VelodyneBindPath", kVelodyne + "bind_address = p\"0.0.0.0\"",
                    "Pattern mismatch for 'bind_address'. Expected pattern for type `text`."},
        FailureCase{"VelodyneDataPortZero", kVelodyne + "data_port = 0",
                    "Velodyne ports must be non-zero and distinct"},
        FailureCase{"VelodyneDataPortLarge", kVelodyne + "data_port = 70000",
                    "Velodyne data_port must be in 1..=65535"},
        FailureCase{"VelodyneDataPortNegative", kVelodyne + "data_port = -1",
                    "Velodyne data_port must be in 1..=65535"},
        FailureCase{"VelodyneDataPortFloat", kVelodyne + "data_port = 2368.0",
                    "Pattern mismatch for 'data_port'. Expected pattern for type `port`."},
        FailureCase{"VelodynePositionPortLarge", kVelodyne + "position_port = 65536",
                    "Velodyne position_port must be in 1..=65535"},
        FailureCase{"VelodynePortsEqual", kVelodyne + "position_port = 2368",
                    "Velodyne ports must be non-zero and distinct"},
        FailureCase{"VelodyneDeviceIp", kVelodyne + "device_ip = \"fe80::1%eth0\"",
                    "lidar.driver.velodyne.device_ip must be an IP address"},
        // An address followed by a NUL and more text is not an address.
        FailureCase{"VelodyneBindNul", kVelodyne + std::string("bind_address = \"0.0.0.0\0sensor-1\"", 33),
                    "lidar.driver.velodyne.bind_address must be an IP address"},
        FailureCase{"VelodyneDeviceIpNul", kVelodyne + std::string("device_ip = \"::1\0x\"", 19),
                    "lidar.driver.velodyne.device_ip must be an IP address"},
        FailureCase{"VelodyneTimestampMode", kVelodyne + "timestamp.mode = Gps",
                    "Velodyne timestamp mode must be Sensor or Host"},
        FailureCase{"VelodyneTimeoutZero", kVelodyne + "timestamp.startup_timeout = 0s",
                    "driver clock skew and startup timeout values must be positive"},
        FailureCase{"VelodyneSkewNegative", kVelodyne + "timestamp.max_host_skew = -1ms",
                    "driver clock skew and startup timeout values must be positive"},
        // The Velodyne pair is checked only after the Xsens timestamp keys.
        FailureCase{"VelodyneTimeoutAfterImuType",
                    kVelodyne + "timestamp.startup_timeout = 0s\nimu.driver.type = Vn100",
                    "invalid imu.driver.type 'Vn100'. Expected Disabled, Xsens, or Ouster"},
        FailureCase{"VelodyneTimeoutAfterXsensMode",
                    kVelodyne + "timestamp.startup_timeout = 0s\nimu.driver.xsens.timestamp.mode = Gps",
                    "Xsens timestamp mode must be Utc or Host"},
        FailureCase{"RobosenseModel", "lidar.driver.robosense.model = Helios",
                    "unsupported Robosense model 'Helios'; expected M1, M2, E1, or Mx"},
        FailureCase{"RobosenseBind", "lidar.driver.robosense.bind_address = \"256.1.1.1\"",
                    "lidar.driver.robosense.bind_address must be an IP address"},
        FailureCase{"RobosenseMsopPort", "lidar.driver.robosense.msop_port = 65536",
                    "Robosense msop_port must be in 1..=65535"},
        FailureCase{"RobosenseDifopPort", "lidar.driver.robosense.difop_port = -7788",
                    "Robosense difop_port must be in 1..=65535"},
        FailureCase{"RobosensePortsEqual", "lidar.driver.robosense.difop_port = 6699",
                    "Robosense ports must be non-zero and distinct"},
        FailureCase{"RobosenseDeviceIp", "lidar.driver.robosense.device_ip = \"1.2.3\"",
                    "lidar.driver.robosense.device_ip must be an IP address"},
        // Checked right away, before the Xsens keys.
        FailureCase{"RobosenseTimeoutZero",
                    "lidar.driver.robosense.timestamp.startup_timeout = 0s\nimu.driver.type = Vn100",
                    "Robosense clock skew and startup timeout values must be positive"},
        FailureCase{"RobosenseSkewZero", "lidar.driver.robosense.timestamp.max_host_skew = 0s",
                    "Robosense clock skew and startup timeout values must be positive"},
        FailureCase{"RobosenseTimestampMode", "lidar.driver.robosense.timestamp.mode = Ptp",
                    "Robosense timestamp mode must be Sensor or Host"},
        FailureCase{"ImuTypeNotText", "imu.driver.type = true",
                    "Pattern mismatch for 'type'. Expected pattern for type `ImuDriverType`."},
        FailureCase{"XsensBaudrateZero", "imu.driver.xsens.baudrate = 0",
                    "Xsens baudrate and output_rate must be positive. output_rate must not exceed 2000 Hz"},
        FailureCase{"XsensRateZero", "imu.driver.xsens.output_rate = 0",
                    "Xsens baudrate and output_rate must be positive. output_rate must not exceed 2000 Hz"},
        FailureCase{"XsensRateTooHigh", "imu.driver.xsens.output_rate = 2001",
                    "Xsens baudrate and output_rate must be positive. output_rate must not exceed 2000 Hz"},
        FailureCase{"XsensBaudrateBeyond32Bits", "imu.driver.xsens.baudrate = 4294967296",
                    "Failed to convert 'baudrate' to type `32-bit count`: 4294967296 is outside 0..=4294967295"},
        FailureCase{"XsensRateNegative", "imu.driver.xsens.output_rate = -400",
                    "Failed to convert 'output_rate' to type `32-bit count`: -400 is outside 0..=4294967295"},
        FailureCase{"XsensCoordinateSystem", "imu.driver.xsens.coordinate_system = Ecef",
                    "invalid Xsens coordinate_system 'Ecef'"},
        FailureCase{"XsensCoordinateSystemNotText", "imu.driver.xsens.coordinate_system = 0",
                    "Pattern mismatch for 'coordinate_system'. Expected pattern for type `CoordinateSystem`."},
        FailureCase{"XsensSkewZero", "imu.driver.xsens.timestamp.max_host_skew = 0ms",
                    "driver clock skew and startup timeout values must be positive"},
        FailureCase{"OusterBind", "sensor_drivers.ouster.bind_address = \"localhost\"",
                    "sensor_drivers.ouster.bind_address must be an IP address"},
        FailureCase{"OusterLidarPort", "sensor_drivers.ouster.lidar_port = 99999",
                    "Ouster lidar_port must be in 1..=65535"},
        FailureCase{"OusterImuPort", "sensor_drivers.ouster.imu_port = 65536", "Ouster imu_port must be in 1..=65535"},
        FailureCase{"OusterImuPortZero", "sensor_drivers.ouster.imu_port = 0",
                    "Ouster ports must be non-zero and distinct"},
        FailureCase{"OusterDeviceIp", "sensor_drivers.ouster.device_ip = \"os-122.local\"",
                    "sensor_drivers.ouster.device_ip must be an IP address"},
        FailureCase{"OusterMetadataPath", "sensor_drivers.ouster.metadata_path = p\"meta.json\"",
                    "Pattern mismatch for 'metadata_path'. Expected pattern for type `text`."},
        FailureCase{"OusterTimeoutZero", "sensor_drivers.ouster.timestamp.startup_timeout = 0s",
                    "Ouster clock skew and startup timeout values must be positive"},
        FailureCase{"OusterTimestampMode", "sensor_drivers.ouster.timestamp.mode = Sensor",
                    "Ouster timestamp mode must be Ptp or Host"},
        FailureCase{"OusterLidarWithoutHost", "lidar.driver.type = Ouster\nsensor_drivers.ouster.hostname = \"\"",
                    "Ouster hostname is required when metadata_path is empty"},
        FailureCase{"OusterImuWithoutHost", "imu.driver.type = ouster\nsensor_drivers.ouster.hostname = \"\"",
                    "Ouster hostname is required when metadata_path is empty"},
        FailureCase{"CutAngleInteger", kVelodyne + "cut_angle = 0",
                    "Pattern mismatch for 'cut_angle'. Expected pattern for type `float`."},
        FailureCase{"HourAnchorNotBool", kVelodyne + "timestamp.allow_host_hour_anchor = yes",
                    "Pattern mismatch for 'allow_host_hour_anchor'. Expected pattern for type `bool`."},
        FailureCase{"XsensPortPath", "imu.driver.xsens.port = p\"/dev/ttyUSB1\"",
                    "Pattern mismatch for 'port'. Expected pattern for type `text`."},
        FailureCase{"ConfigureDeviceNotBool", "imu.driver.xsens.configure_device = 1",
                    "Pattern mismatch for 'configure_device'. Expected pattern for type `bool`."},
        // The driver sections come right after registration, before lidar.
        FailureCase{"ReadAfterRegistrationBeforeLidar",
                    "lidar.vendor = Foo\nlidar.driver.type = Livox\nregistration.max_iter = -1",
                    "Failed to convert 'max_iter' to type `count`: -1 is negative, a count starts at 0"},
        FailureCase{"ReadBeforeLidar", "lidar.vendor = Foo\nsensor_drivers.ouster.imu_frame_id = 1",
                    "Pattern mismatch for 'imu_frame_id'. Expected pattern for type `text`."}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The value 1.5 is not an integer and would give a pattern mismatch if it were read, as
// DebugRateFloat shows. A successful build therefore proves that the key was skipped, and the
// empty sink proves that skipping it raised no warning about an unused key.
TEST(OutputKeys, DebugRateIsMarkedUsedWithoutBeingRead) {
  log::CapturingSink sink(log::Level::Warn);
  {
    CompiledConfig defaults = compile_default();
    auto user = compile_user_config_text("output.terminal.debug_fps = 1.5", ".", {});
    ASSERT_TRUE(user);
    auto config = build_config(defaults, *user);
    ASSERT_TRUE(config) << config.error().message;
    // With debug off the rate is 0 whatever the text holds, the same value as in the table of
    // defaults.
    EXPECT_EQ(config->output.terminal.debug_fps, 0);
  }
  // Read only after the block has ended, so warnings logged while the compiled texts are destroyed
  // are included.
  EXPECT_TRUE(sink.records().empty());
}

// Goes from exact to inexact input: a true rotation through the configuration, then a rounded and
// scaled one, and finally a direct call of the projection with a tiny disturbance.
TEST(OutputKeys, RotationIsProjectedOntoTheNearestRotation) {
  const std::string key = "output.base_link.from_lidar_transform.rotation = ";
  auto config = build(key + "[[0.0, -1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]]");  // 90 deg about z
  ASSERT_TRUE(config) << config.error().message;
  // A turn by 90 degrees about z has the quaternion (0, 0, sin 45, cos 45), and both of these are
  // the square root of 0.5, about 0.7071.
  const double h = std::sqrt(0.5);
  // isApprox compares relative to the norms, and 1e-15 leaves room for little more than rounding.
  // Because q and -q describe the same rotation but differ in every component, this also fixes the
  // sign to a positive w.
  EXPECT_TRUE(
      config->output.base_link.from_lidar_transform.rotation.xyzw().isApprox(Eigen::Vector4d(0.0, 0.0, h, h), 1e-15))
      << config->output.base_link.from_lidar_transform.rotation.xyzw().transpose();

  // The same with every element rounded to two decimals, and scaled.
  config = build(key + "[[0.01, -2.0, 0.0], [2.0, 0.01, 0.02], [0.0, -0.02, 2.0]]");
  ASSERT_TRUE(config) << config.error().message;
  const Eigen::Vector4d q = config->output.base_link.from_lidar_transform.rotation.xyzw();
  // The matrix was scaled by 2, and none of that may reach the quaternion, whose length must be 1.
  EXPECT_NEAR(q.norm(), 1.0, 1e-15);
  // The stray elements are at most 0.02 against a scale of 2, about one percent, so the result may
  // be off by a similar amount and the tolerance is far wider than for the exact matrix.
  EXPECT_TRUE(q.isApprox(Eigen::Vector4d(0.0, 0.0, h, h), 1e-2)) << q.transpose();

  // The projection is the closest rotation: it recovers a rotation from a perturbed copy.
  const Eigen::Matrix3d rotation =
      Eigen::AngleAxisd(0.7, Eigen::Vector3d(1.0, 2.0, -0.5).normalized()).toRotationMatrix();
  Eigen::Matrix3d perturbed = rotation;
  // Two single elements are shifted without adjusting the others, so rows and columns are no
  // longer exactly orthonormal and the projection has something to correct.
  perturbed(0, 1) += 1e-7;
  perturbed(2, 0) -= 1e-7;
  const Eigen::Matrix3d projected = rotation_orthonormalize(perturbed);
  // A matrix times its transpose gives the identity for reflections too, so the determinant of +1
  // on the next line is needed to show that the result is a rotation.
  EXPECT_TRUE((projected * projected.transpose()).isIdentity(1e-14));
  EXPECT_NEAR(projected.determinant(), 1.0, 1e-14);
  // The tolerance lies above the 1e-7 disturbance: the projection restores orthonormality but
  // cannot know the original matrix exactly.
  EXPECT_TRUE(projected.isApprox(rotation, 1e-6));
  // A matrix that is already a rotation must come back unchanged up to rounding, so projecting it
  // again does no harm.
  EXPECT_TRUE(rotation_orthonormalize(rotation).isApprox(rotation, 1e-14));
}

}  // namespace
}  // namespace corvane::core
