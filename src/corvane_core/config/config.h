#pragma once
// The whole configuration as one immutable record, built once per handle.
//
// Naming: a field is named by its configuration key path. Settings handed to the
// synchronizer and the preprocessing thread live in `config.intake.<key path>`
// (`IntakeConfig`), the in-process driver settings in `config.sensor_drivers`, and
// everything else in `config.<key path>`: `registration.map.resolution` is
// `config.registration.map.resolution`, `preprocessing.filter.distance.range` is
// `config.intake.preprocessing.filter.distance.range`. A key that is also the name of
// a block (`output.rerun`, `preprocessing.filter.horizontal_fov`) is stored as
// `enabled` inside that block; `qos.reliability` becomes `qos_reliability`.
//
// Units: lengths in metres, durations in seconds, angles in radians.
// Every default member initialiser is the default of the embedded configuration, so
// `Config{}` equals what an empty user configuration yields.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "corvane_core/config/imu_calibration_settings.h"
#include "corvane_core/execution_mode.h"
#include "corvane_core/geometry/quaternion.h"

namespace corvane::core {

// Per-point time layout of the LiDAR.
enum class LidarVendor : std::uint8_t {
  Velodyne = 0,
  Livox = 1,
  LivoxMid360 = 2,
  Ouster = 3,
  Robosense = 4,
  Hesai = 5,
  Blickfeld = 6,
  SickMultiScan = 7,
  NoTimestamp = 8,
};

enum class Qos : std::uint8_t { Reliable = 0, BestEffort = 1, SystemDefault = 2 };

enum class PointCloudMode : std::uint8_t { Compressed = 0, PointCloud2 = 1 };

enum class KinematicModelKind : std::uint8_t {
  Full3D = 0,
  Differential = 1,
  Holonomic2D = 2,
  Ackermann = 3,
};

// The wheel model; `imu_to_rear_axle` (metres) is only meaningful for Ackermann and is
// zero for every other kind.
struct KinematicModel {
  KinematicModelKind kind = KinematicModelKind::Full3D;
  Eigen::Vector3d imu_to_rear_axle = Eigen::Vector3d::Zero();

  bool operator==(const KinematicModel&) const = default;
};

enum class MadgwickSetting : std::uint8_t {
  CreateOrientationOnly = 0,
  FilterAccelerationOnly = 1,
  FilterAccelerationAndCreateOrientation = 2,
  Disable = 3,
};

enum class OdometryRate : std::uint8_t { Lidar = 0, ImuAndLidar = 1 };

enum class PreprocessingBackend : std::uint8_t { Cpu = 0, Backend = 1 };

enum class LidarDriverType : std::uint8_t { Disabled = 0, Velodyne = 1, Ouster = 2, Robosense = 3 };
enum class VelodyneModel : std::uint8_t { Vlp16 = 0, Vlp32c = 1, PuckLite = 2, PuckHiRes = 3 };
enum class RobosenseModel : std::uint8_t { M1 = 0, M2 = 1, E1 = 2, Mx = 3 };
enum class VelodyneTimestampMode : std::uint8_t { Sensor = 0, Host = 1 };
enum class RobosenseTimestampMode : std::uint8_t { Sensor = 0, Host = 1 };
enum class XsensTimestampMode : std::uint8_t { Utc = 0, Host = 1 };
enum class OusterTimestampMode : std::uint8_t { Ptp = 0, Host = 1 };
enum class ImuDriverType : std::uint8_t { Disabled = 0, Xsens = 1, Ouster = 2 };
enum class CoordinateSystem : std::uint8_t { Enu = 0, Ned = 1, Nwu = 2 };

inline constexpr float kInfinityF = std::numeric_limits<float>::infinity();
inline constexpr float kPiF = 3.1415927f;

// A closed interval as stored by the point filters (32-bit, bounds may be infinite).
struct Interval {
  float lower = -kInfinityF;
  float upper = kInfinityF;

  bool operator==(const Interval&) const = default;
};

struct PointFilterConfig {
  struct BoundingBox {
    Interval x, y, z;  // m; open bounds are infinite
    bool invert = false;
    bool operator==(const BoundingBox&) const = default;
  } bounding_box;

  struct Distance {
    Interval range{4.0f, kInfinityF};  // m; an open lower bound is 0
    bool invert = false;
    bool operator==(const Distance&) const = default;
  } distance;

  struct HorizontalFov {
    bool enabled = false;                 // preprocessing.filter.horizontal_fov
    Interval degrees{-kPiF, kPiF};        // (from, to), converted to radians
    Eigen::Vector2f forward{1.0f, 0.0f};  // (x, y), not normalised
    bool invert = false;
    bool operator==(const HorizontalFov&) const = default;
  } horizontal_fov;

  struct Polygon2d {
    std::optional<std::vector<Eigen::Vector2f>> coords;  // m; absent when the list is empty
    bool invert = false;
    std::string global_zero_frame;
    bool operator==(const Polygon2d&) const = default;
  } polygon_2d;

  struct Intensity {
    Interval values;
    bool invert = false;
    bool operator==(const Intensity&) const = default;
  } intensity;

  bool operator==(const PointFilterConfig&) const = default;
};

// The part of the configuration handed to the synchronizer and the preprocessing thread.
struct IntakeConfig {
  struct Wheel {
    std::optional<double> covariance;                               // copy of config.wheel.covariance
    bool to_imu_use_tf_tree = false;                                // wheel.to_imu_transform.use_tf_tree
    Eigen::Matrix3d to_imu_rotation = Eigen::Matrix3d::Identity();  // rows as written
    bool operator==(const Wheel&) const = default;
  } wheel;

  struct Imu {
    ImuCalibrationSettings calibration;
    double gravity = 9.81;                                   // m/s^2
    MadgwickSetting ahrs_method = MadgwickSetting::Disable;  // imu.ahrs_filtering.method
    // imu.from_lidar_transform.use_tf_tree and not imu.lidar_only
    bool from_lidar_use_tf_tree = false;
    bool operator==(const Imu&) const = default;
  } imu;

  struct Preprocessing {
    PointFilterConfig filter;
    struct Downsample {
      std::uint64_t point_skip = 1;
      // registration.map.resolution x query_resolution_factor, rounded to float (m)
      float voxel_size = static_cast<float>(0.5 * 0.5);
      bool bypass_output_downsample = true;
      PreprocessingBackend backend = PreprocessingBackend::Backend;
      bool operator==(const Downsample&) const = default;
    } downsample;
    std::uint64_t initial_scan_accumulate = 3;
    bool operator==(const Preprocessing&) const = default;
  } preprocessing;

  struct Output {
    std::string global_frame = "lio_init";
    double warning_debounce = 1.0;  // output.terminal.warning_debounce, s
    bool operator==(const Output&) const = default;
  } output;

  struct Parallelism {
    double decision_threshold_stddevs = 2.0;
    std::uint64_t decision_samples_per_mode = 20;
    ExecutionPolicy execution_mode = ExecutionPolicy::Auto;
    bool operator==(const Parallelism&) const = default;
  } parallelism;

  struct Lidar {
    bool as_sync = false;
    LidarVendor vendor = LidarVendor::NoTimestamp;  // the handle may overwrite it
    bool operator==(const Lidar&) const = default;
  } lidar;

  bool operator==(const IntakeConfig&) const = default;
};

// In-process sensor-driver settings: validated, not acted on by the library.
// `lidar.driver.*` is `lidar.*` here, `imu.driver.*` is `imu.*`, `sensor_drivers.ouster.*`
// is `ouster.*`.
struct SensorDriversConfig {
  struct Lidar {
    LidarDriverType type = LidarDriverType::Disabled;

    struct Velodyne {
      VelodyneModel model = VelodyneModel::Vlp32c;
      std::string bind_address = "0.0.0.0";
      std::uint16_t data_port = 2368;
      std::uint16_t position_port = 8308;
      std::optional<std::string> device_ip;
      struct Timestamp {
        double max_host_skew = 0.02;    // s
        double startup_timeout = 15.0;  // s
        VelodyneTimestampMode mode = VelodyneTimestampMode::Sensor;
        bool allow_host_hour_anchor = true;
        bool operator==(const Timestamp&) const = default;
      } timestamp;
      std::string frame_id = "velodyne";
      double cut_angle = 0.0;  // rad
      bool operator==(const Velodyne&) const = default;
    } velodyne;

    struct Robosense {
      RobosenseModel model = RobosenseModel::M1;
      std::string bind_address = "0.0.0.0";
      std::uint16_t msop_port = 6699;
      std::uint16_t difop_port = 7788;
      std::optional<std::string> device_ip;
      struct Timestamp {
        double max_host_skew = 0.02;
        double startup_timeout = 15.0;
        RobosenseTimestampMode mode = RobosenseTimestampMode::Sensor;
        bool operator==(const Timestamp&) const = default;
      } timestamp;
      std::string frame_id = "rslidar";
      bool operator==(const Robosense&) const = default;
    } robosense;

    bool operator==(const Lidar&) const = default;
  } lidar;

  struct Imu {
    ImuDriverType type = ImuDriverType::Disabled;

    struct Xsens {
      std::uint32_t baudrate = 115200;
      std::uint32_t output_rate = 400;  // Hz
      CoordinateSystem coordinate_system = CoordinateSystem::Enu;
      struct Timestamp {
        double max_host_skew = 0.02;
        double startup_timeout = 15.0;
        XsensTimestampMode mode = XsensTimestampMode::Utc;
        bool operator==(const Timestamp&) const = default;
      } timestamp;
      std::string port = "/dev/ttyUSB0";
      std::string frame_id = "imu";
      bool configure_device = true;
      bool operator==(const Xsens&) const = default;
    } xsens;

    bool operator==(const Imu&) const = default;
  } imu;

  struct Ouster {
    std::string bind_address = "0.0.0.0";
    std::uint16_t lidar_port = 7502;
    std::uint16_t imu_port = 7503;
    std::optional<std::string> device_ip;
    std::optional<std::string> metadata_path;
    struct Timestamp {
      double max_host_skew = 0.02;
      double startup_timeout = 15.0;
      OusterTimestampMode mode = OusterTimestampMode::Ptp;
      bool operator==(const Timestamp&) const = default;
    } timestamp;
    std::string hostname = "os-sensor.local";  // users put their sensor's os-<serial>.local
    std::string lidar_frame_id = "os_sensor";
    std::string imu_frame_id = "os_imu";
    bool operator==(const Ouster&) const = default;
  } ouster;

  bool operator==(const SensorDriversConfig&) const = default;
};

struct Config {
  struct Registration {
    double neighbors_max_range = 5.0;  // m
    std::uint64_t max_iter = 4;
    struct Map {
      double resolution = 0.5;  // m
      std::uint64_t capacity = 262144;
      bool multi_resolution = true;  // registration.map.resolution.type is Multi
      float distribution_update_sensitivity = 10.0f;
      bool operator==(const Map&) const = default;
    } map;
    bool operator==(const Registration&) const = default;
  } registration;

  struct Lidar {
    std::string topic = "/ouster/points";
    Qos qos_reliability = Qos::Reliable;
    PointCloudMode subscriber_mode = PointCloudMode::PointCloud2;
    double covariance = 0.001;
    bool operator==(const Lidar&) const = default;
  } lidar;

  struct Wheel {
    std::string topic = "/odom_experimental";
    Qos qos_reliability = Qos::Reliable;
    std::optional<double> covariance;
    double kinematic_constraint_std = 0.001;
    KinematicModel kinematic_model;  // with wheel.ackermann.imu_to_rear_axle
    bool operator==(const Wheel&) const = default;
  } wheel;

  struct Imu {
    std::string topic = "/ouster/imu";
    Qos qos_reliability = Qos::Reliable;
    double initial_setup = 0.1;  // s
    struct FromLidarTransform {
      Eigen::Vector3d translation{-6.253e-3, 11.775e-3, 28.535e-3};  // m
      Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();        // rows as written
      bool estimate_online = false;
      bool operator==(const FromLidarTransform&) const = default;
    } from_lidar_transform;  // zero and identity after the lidar-only reset
    // Process-noise variances per axis (configured scalar repeated, or from the
    // calibration file).
    Eigen::Vector3d covariance_acceleration = Eigen::Vector3d::Constant(0.1);
    Eigen::Vector3d covariance_gyroscope = Eigen::Vector3d::Constant(0.1);
    Eigen::Vector3d covariance_gyroscope_bias = Eigen::Vector3d::Constant(0.0001);
    Eigen::Vector3d covariance_acceleration_bias = Eigen::Vector3d::Constant(0.0001);
    bool lidar_only = false;
    bool operator==(const Imu&) const = default;
  } imu;

  struct Output {
    struct Terminal {
      bool ui = true;
      std::int32_t debug_fps = 0;  // 0 unless output.terminal.debug
      bool operator==(const Terminal&) const = default;
    } terminal;

    struct Rerun {
      bool enabled = false;  // output.rerun
      std::string server_addr = "127.0.0.1:9876";
      struct Map {
        bool enabled = false;           // output.rerun.map
        double publish_interval = 1.0;  // s
        float visual_scale = 3.0f;
        bool operator==(const Map&) const = default;
      } map;
      bool operator==(const Rerun&) const = default;
    } rerun;

    struct Mcap {
      std::optional<std::string> file;
      std::optional<std::string> rosbag_dir;
      std::optional<std::string> rosbag_metadata;
      std::string cloud_topic = "/registered";
      std::string odom_topic = "/odom";
      std::string path_topic = "/path";
      std::string tf_topic = "/tf";
      bool operator==(const Mcap&) const = default;
    } mcap;

    std::string logger_prefix = "corvane";
    Qos lio_odometry_msg_qos = Qos::Reliable;
    OdometryRate odometry_rate = OdometryRate::Lidar;
    std::string imu_ahrs_filtered_topic = "imu/filtered";
    Qos lio_path_msg_qos = Qos::SystemDefault;
    Qos imu_odometry_msg_qos = Qos::SystemDefault;
    Qos imu_path_msg_qos = Qos::SystemDefault;
    Qos imu_ahrs_filtered_msg_qos = Qos::Reliable;
    PointCloudMode publisher_mode = PointCloudMode::PointCloud2;

    struct BaseLink {
      std::optional<std::string> frame_id;
      struct FromLidarTransform {
        bool use_tf_tree = false;
        Eigen::Vector3d translation = Eigen::Vector3d::Zero();  // m
        Quaternion rotation;                                    // unit quaternion, identity by default
        bool operator==(const FromLidarTransform&) const = default;
      } from_lidar_transform;
      bool operator==(const BaseLink&) const = default;
    } base_link;

    bool operator==(const Output&) const = default;
  } output;

  struct Parallelism {
    std::uint64_t num_threads = 3;  // 0 for all cores
    bool cpu_only = false;
    bool operator==(const Parallelism&) const = default;
  } parallelism;

  IntakeConfig intake;
  SensorDriversConfig sensor_drivers;

  bool operator==(const Config&) const = default;
};

}  // namespace corvane::core
