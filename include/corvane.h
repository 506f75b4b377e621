/* corvane: LiDAR-inertial odometry, C interface.
 *
 * A host creates a handle from a configuration, hands in IMU samples, wheel odometry and point clouds (from any
 * threads), and receives one odometry record per registered scan, either by polling (corvane_recv,
 * corvane_try_recv) or through a callback run on the library's processing thread.
 *
 * Conventions:
 *   - Stamps are seconds plus nanoseconds (stamp_nanosec below 1000000000) on the sensors' common clock.
 *   - Quaternions are w, x, y, z (Hamilton). Units are SI: m, m/s, m/s^2, rad/s. Covariances are row-major.
 *   - Everything the host passes in is read during the call only; the library copies what it keeps.
 *   - Zero-initialise every record ({0} or memset) before filling it: padding and reserved bytes stay zero.
 *   - Failures are logged with the target "corvane". The library installs no log output of its own: the shared
 *     library writes its records to stderr only when the environment variable CORVANE_LOG (error, warn, info,
 *     debug, trace) is set when it is loaded.
 *
 * Calling order: create; optionally install a callback; hand in data; poll or receive through the callback;
 * destroy last, once no other call on the handle is in progress (a blocking receive included).
 *
 * Platform: 64-bit, little-endian, natural C alignment. The sizes and offsets below are checked at compile time.
 */
#ifndef CORVANE_H
#define CORVANE_H

#ifndef __cplusplus
#include <stdbool.h>
#endif
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define CORVANE_API __declspec(dllexport)
#else
#define CORVANE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the functions that return int32_t. */
#define CORVANE_OK 0                      /* success */
#define CORVANE_NO_DATA 1                 /* nothing pending (the try-receive calls) */
#define CORVANE_ERROR (-1)                /* a required pointer is NULL, a record is out of range, or another error */
#define CORVANE_CALLBACK_REGISTERED (-2)  /* a callback is installed, so polling is refused */
#define CORVANE_CHANNEL_DISCONNECTED (-3) /* the processing thread has ended and nothing is pending */

/* An open handle, owned by the host from corvane_create* until corvane_destroy. */
typedef struct CorvaneHandle CorvaneHandle;

/* Creation options (16 bytes). */
typedef struct CorvaneOptions {
  const char* config_path;          /* 0: configuration file path or http(s) URL, UTF-8; NULL for none */
  bool use_configured_lidar_vendor; /* 8: true keeps lidar.vendor from the configuration; false forces Ouster */
} CorvaneOptions;

/* One IMU sample (312 bytes), in the IMU frame. */
typedef struct CorvaneImu {
  int32_t stamp_sec;                        /* 0 */
  uint32_t stamp_nanosec;                   /* 4 */
  uint64_t reserved;                        /* 8: not read */
  double orientation[4];                    /* 16: quaternion w, x, y, z */
  double orientation_covariance[9];         /* 48: 3x3 */
  double angular_velocity[3];               /* 120: rad/s */
  double angular_velocity_covariance[9];    /* 144: 3x3 */
  double linear_acceleration[3];            /* 216: m/s^2, specific force (reads +9.81 upwards at rest) */
  double linear_acceleration_covariance[9]; /* 240: 3x3 */
} CorvaneImu;

/* One wheel-odometry message (344 bytes): the twist of the base, in the output frame's axes. */
typedef struct CorvaneWheelOdometry {
  int32_t stamp_sec;      /* 0 */
  uint32_t stamp_nanosec; /* 4 */
  double linear[3];       /* 8: linear velocity, m/s */
  double angular[3];      /* 32: angular velocity, rad/s */
  double covariance[36];  /* 56: 6x6 */
} CorvaneWheelOdometry;

/* One PointCloud2 field descriptor (16 bytes). Datatype codes: 1 INT8, 2 UINT8, 3 INT16, 4 UINT16, 5 INT32,
 * 6 UINT32, 7 FLOAT32, 8 FLOAT64. */
typedef struct CorvanePointField {
  const char* name; /* 0: UTF-8, NUL-terminated */
  uint32_t offset;  /* 8: byte offset of the field in a point */
  uint8_t datatype; /* 12 */
} CorvanePointField;

/* One point cloud in the PointCloud2 arrangement (56 bytes): one row of `width` points, little-endian.
 * `field` points to `field_count` descriptors; a field_count of 0 means 1, so a zeroed record reads one. A cloud
 * is read as the configured lidar.vendor lays it out (x, y, z at least). */
typedef struct CorvanePointCloud {
  int32_t stamp_sec;              /* 0 */
  uint32_t stamp_nanosec;         /* 4 */
  uint32_t width;                 /* 8: points in the row */
  uint32_t field_count;           /* 12: descriptors at `field` (0 means 1), at most 64 */
  const CorvanePointField* field; /* 16 */
  uint32_t point_step;            /* 24: bytes per point */
  uint32_t row_step;              /* 28: bytes per row */
  const uint8_t* data;            /* 32: the point bytes */
  size_t data_len;                /* 40: bytes at `data`; at least width*point_step and row_step */
  bool is_dense;                  /* 48 */
} CorvanePointCloud;

/* One odometry result (720 bytes): the pose and twist of the configured output frame (output.base_link). */
typedef struct CorvaneOdometry {
  int32_t stamp_sec;           /* 0: the result's stamp */
  uint32_t stamp_nanosec;      /* 4 */
  double position[3];          /* 8: m, in the world (odometry) frame */
  double orientation[4];       /* 32: world-from-output quaternion w, x, y, z */
  double pose_covariance[36];  /* 64: 6x6, position block first, then rotation */
  double linear_velocity[3];   /* 352: m/s, in the output frame's axes */
  double angular_velocity[3];  /* 376: rad/s, in the output frame's axes */
  double twist_covariance[36]; /* 400: 6x6, linear block first, then angular */
  uint64_t scan_number;        /* 688: the number the point-cloud call returned for this cloud */
  float* points;               /* 696: point_count points x, y, z, intensity (16 bytes each) in the LiDAR frame;
                                  NULL when there are none */
  size_t point_count;          /* 704 */
  char* frame_id;              /* 712: NUL-terminated; NULL when the frame id holds a NUL byte */
} CorvaneOdometry;

/* The IMU biases the filter estimates (48 bytes). */
typedef struct CorvaneImuBias {
  double accelerometer[3]; /* 0: m/s^2 */
  double gyroscope[3];     /* 24: rad/s */
} CorvaneImuBias;

/* Callbacks run on the library's processing thread, one at a time, in result order. The records belong to the
 * library and are valid only during the call: copy what you need. A callback must return normally (no C++
 * exception, no longjmp through the library). It may call corvane_destroy on its own handle (the teardown then
 * finishes after it returns); it must not wait for a blocking receive. */
typedef void (*CorvaneOdometryCallback)(const CorvaneOdometry* odometry, void* user_data);
typedef void (*CorvaneOdometryBiasCallback)(const CorvaneOdometry* odometry, const CorvaneImuBias* bias,
                                            void* user_data);

/* Creates a handle from a configuration file or http(s) URL (UTF-8), or from the built-in default configuration
 * alone when config_path is NULL. Returns NULL on failure (the reason is logged). */
CORVANE_API CorvaneHandle* corvane_create(const char* config_path);

/* As corvane_create, with options; NULL options means no configuration and use_configured_lidar_vendor true. */
CORVANE_API CorvaneHandle* corvane_create_with_options(const CorvaneOptions* options);

/* Stops the handle, joins its threads and frees it; NULL does nothing. Results not yet received are discarded.
 * The handle must not be used afterwards. */
CORVANE_API void corvane_destroy(CorvaneHandle* handle);

/* Hand in one IMU sample / wheel-odometry message. CORVANE_OK also when the library drops it (full queue,
 * calibration in progress); CORVANE_ERROR for a NULL pointer, stamp_nanosec >= 1e9, or a closed handle. */
CORVANE_API int32_t corvane_add_imu(CorvaneHandle* handle, const CorvaneImu* imu);
CORVANE_API int32_t corvane_add_odom(CorvaneHandle* handle, const CorvaneWheelOdometry* odometry);

/* Hands in one cloud; returns its scan number (from 1, also when the library then drops the cloud), or 0 when
 * the cloud was refused: a NULL pointer, a field name that is NULL or not UTF-8, stamp_nanosec >= 1e9, sizes
 * beyond data_len, a field past the point, or more than 64 fields. */
CORVANE_API uint64_t corvane_add_pointcloud(CorvaneHandle* handle, const CorvanePointCloud* cloud);

/* Hand in a cloud of `count` points, five floats each (x, y, z, intensity, t) or four (x, y, z, t; intensity 0).
 * t is the point's time in nanoseconds after the stamp (saturated to 0 .. 4294967295). The cloud is laid out as an
 * Ouster one: create with use_configured_lidar_vendor false (or lidar.vendor Ouster) for these to be read as
 * given. `reserved` is ignored (pass NULL). Returns the scan number, or 0 for a NULL pointer, count 0, count above
 * 214748364, or stamp_nanosec >= 1e9. */
CORVANE_API uint64_t corvane_add_points_xyzit_f32(CorvaneHandle* handle, int32_t stamp_sec, uint32_t stamp_nanosec,
                                                  const void* reserved, const float* points, size_t count);
CORVANE_API uint64_t corvane_add_points_xyzt_f32(CorvaneHandle* handle, int32_t stamp_sec, uint32_t stamp_nanosec,
                                                 const void* reserved, const float* points, size_t count);

/* Receive the next result: corvane_recv waits for one, corvane_try_recv does not (CORVANE_NO_DATA when none is
 * pending, `out` untouched). On CORVANE_OK the whole record at `out` is written and owns `points` and `frame_id`:
 * give it back with corvane_free_odometry before reusing it. The bias forms also fill `bias`.
 * CORVANE_CALLBACK_REGISTERED while a callback is installed; CORVANE_CHANNEL_DISCONNECTED once processing has
 * ended and nothing is pending; CORVANE_ERROR for a NULL pointer or a blocking receive from inside a callback.
 * Results wait in an unbounded queue until received: a host that neither polls nor installs a callback lets it
 * grow. */
CORVANE_API int32_t corvane_recv(CorvaneHandle* handle, CorvaneOdometry* out);
CORVANE_API int32_t corvane_recv_with_bias(CorvaneHandle* handle, CorvaneOdometry* out, CorvaneImuBias* bias);
CORVANE_API int32_t corvane_try_recv(CorvaneHandle* handle, CorvaneOdometry* out);
CORVANE_API int32_t corvane_try_recv_with_bias(CorvaneHandle* handle, CorvaneOdometry* out, CorvaneImuBias* bias);

/* Install a callback (NULL clears it). Installing discards every result still pending for polling. Replacing or
 * clearing waits until a running call of the old callback has returned (unless called from that callback), so
 * its user_data may be freed once this returns; do not hold a lock here that the callback takes. The library
 * never dereferences user_data. CORVANE_OK, or CORVANE_ERROR for a NULL handle. */
CORVANE_API int32_t corvane_set_callback(CorvaneHandle* handle, CorvaneOdometryCallback callback, void* user_data);
CORVANE_API int32_t corvane_set_callback_with_bias(CorvaneHandle* handle, CorvaneOdometryBiasCallback callback,
                                                   void* user_data);

/* Releases `points` and `frame_id` of a record filled by a receive call and sets them to NULL (point_count 0);
 * calling it again does nothing more; NULL does nothing. Never free() them yourself. */
CORVANE_API void corvane_free_odometry(CorvaneOdometry* odometry);

/* The library version, a static text ("0.0.8"). */
CORVANE_API const char* corvane_version(void);

#ifdef __cplusplus
}
#endif

/* The layout, checked by the host's compiler too. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define CORVANE_LAYOUT(condition, what) static_assert(condition, what)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define CORVANE_LAYOUT(condition, what) _Static_assert(condition, what)
#endif

#ifdef CORVANE_LAYOUT
CORVANE_LAYOUT(sizeof(void*) == 8 && sizeof(size_t) == 8 && sizeof(bool) == 1, "corvane needs a 64-bit platform");
CORVANE_LAYOUT(sizeof(CorvaneOptions) == 16, "CorvaneOptions size");
CORVANE_LAYOUT(offsetof(CorvaneOptions, config_path) == 0, "CorvaneOptions.config_path");
CORVANE_LAYOUT(offsetof(CorvaneOptions, use_configured_lidar_vendor) == 8,
               "CorvaneOptions.use_configured_lidar_vendor");
CORVANE_LAYOUT(sizeof(CorvaneImu) == 312, "CorvaneImu size");
CORVANE_LAYOUT(offsetof(CorvaneImu, stamp_sec) == 0, "CorvaneImu.stamp_sec");
CORVANE_LAYOUT(offsetof(CorvaneImu, stamp_nanosec) == 4, "CorvaneImu.stamp_nanosec");
CORVANE_LAYOUT(offsetof(CorvaneImu, reserved) == 8, "CorvaneImu.reserved");
CORVANE_LAYOUT(offsetof(CorvaneImu, orientation) == 16, "CorvaneImu.orientation");
CORVANE_LAYOUT(offsetof(CorvaneImu, orientation_covariance) == 48, "CorvaneImu.orientation_covariance");
CORVANE_LAYOUT(offsetof(CorvaneImu, angular_velocity) == 120, "CorvaneImu.angular_velocity");
CORVANE_LAYOUT(offsetof(CorvaneImu, angular_velocity_covariance) == 144, "CorvaneImu.angular_velocity_covariance");
CORVANE_LAYOUT(offsetof(CorvaneImu, linear_acceleration) == 216, "CorvaneImu.linear_acceleration");
CORVANE_LAYOUT(offsetof(CorvaneImu, linear_acceleration_covariance) == 240,
               "CorvaneImu.linear_acceleration_covariance");
CORVANE_LAYOUT(sizeof(CorvaneWheelOdometry) == 344, "CorvaneWheelOdometry size");
CORVANE_LAYOUT(offsetof(CorvaneWheelOdometry, stamp_sec) == 0, "CorvaneWheelOdometry.stamp_sec");
CORVANE_LAYOUT(offsetof(CorvaneWheelOdometry, stamp_nanosec) == 4, "CorvaneWheelOdometry.stamp_nanosec");
CORVANE_LAYOUT(offsetof(CorvaneWheelOdometry, linear) == 8, "CorvaneWheelOdometry.linear");
CORVANE_LAYOUT(offsetof(CorvaneWheelOdometry, angular) == 32, "CorvaneWheelOdometry.angular");
CORVANE_LAYOUT(offsetof(CorvaneWheelOdometry, covariance) == 56, "CorvaneWheelOdometry.covariance");
CORVANE_LAYOUT(sizeof(CorvanePointField) == 16, "CorvanePointField size");
CORVANE_LAYOUT(offsetof(CorvanePointField, name) == 0, "CorvanePointField.name");
CORVANE_LAYOUT(offsetof(CorvanePointField, offset) == 8, "CorvanePointField.offset");
CORVANE_LAYOUT(offsetof(CorvanePointField, datatype) == 12, "CorvanePointField.datatype");
CORVANE_LAYOUT(sizeof(CorvanePointCloud) == 56, "CorvanePointCloud size");
CORVANE_LAYOUT(offsetof(CorvanePointCloud, stamp_sec) == 0, "CorvanePointCloud.stamp_sec");
CORVANE_LAYOUT(offsetof(CorvanePointCloud, stamp_nanosec) == 4, "CorvanePointCloud.stamp_nanosec");
CORVANE_LAYOUT(offsetof(CorvanePointCloud, width) == 8, "CorvanePointCloud.width");
CORVANE_LAYOUT(offsetof(CorvanePointCloud, field_count) == 12, "CorvanePointCloud.field_count");
CORVANE_LAYOUT(offsetof(CorvanePointCloud, field) == 16, "CorvanePointCloud.field");
CORVANE_LAYOUT(offsetof(CorvanePointCloud, point_step) == 24, "CorvanePointCloud.point_step");
CORVANE_LAYOUT(offsetof(CorvanePointCloud, row_step) == 28, "CorvanePointCloud.row_step");
CORVANE_LAYOUT(offsetof(CorvanePointCloud, data) == 32, "CorvanePointCloud.data");
CORVANE_LAYOUT(offsetof(CorvanePointCloud, data_len) == 40, "CorvanePointCloud.data_len");
CORVANE_LAYOUT(offsetof(CorvanePointCloud, is_dense) == 48, "CorvanePointCloud.is_dense");
CORVANE_LAYOUT(sizeof(CorvaneOdometry) == 720, "CorvaneOdometry size");
CORVANE_LAYOUT(offsetof(CorvaneOdometry, stamp_sec) == 0, "CorvaneOdometry.stamp_sec");
CORVANE_LAYOUT(offsetof(CorvaneOdometry, stamp_nanosec) == 4, "CorvaneOdometry.stamp_nanosec");
CORVANE_LAYOUT(offsetof(CorvaneOdometry, position) == 8, "CorvaneOdometry.position");
CORVANE_LAYOUT(offsetof(CorvaneOdometry, orientation) == 32, "CorvaneOdometry.orientation");
CORVANE_LAYOUT(offsetof(CorvaneOdometry, pose_covariance) == 64, "CorvaneOdometry.pose_covariance");
CORVANE_LAYOUT(offsetof(CorvaneOdometry, linear_velocity) == 352, "CorvaneOdometry.linear_velocity");
CORVANE_LAYOUT(offsetof(CorvaneOdometry, angular_velocity) == 376, "CorvaneOdometry.angular_velocity");
CORVANE_LAYOUT(offsetof(CorvaneOdometry, twist_covariance) == 400, "CorvaneOdometry.twist_covariance");
CORVANE_LAYOUT(offsetof(CorvaneOdometry, scan_number) == 688, "CorvaneOdometry.scan_number");
CORVANE_LAYOUT(offsetof(CorvaneOdometry, points) == 696, "CorvaneOdometry.points");
CORVANE_LAYOUT(offsetof(CorvaneOdometry, point_count) == 704, "CorvaneOdometry.point_count");
CORVANE_LAYOUT(offsetof(CorvaneOdometry, frame_id) == 712, "CorvaneOdometry.frame_id");
CORVANE_LAYOUT(sizeof(CorvaneImuBias) == 48, "CorvaneImuBias size");
CORVANE_LAYOUT(offsetof(CorvaneImuBias, accelerometer) == 0, "CorvaneImuBias.accelerometer");
CORVANE_LAYOUT(offsetof(CorvaneImuBias, gyroscope) == 24, "CorvaneImuBias.gyroscope");
#undef CORVANE_LAYOUT
#endif

#endif /* CORVANE_H */
