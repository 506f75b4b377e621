// The 16 exported functions. Each checks its pointers before anything else, converts the C
// records, calls one operation of the handle and turns the outcome into a code or a scan
// number. Nothing thrown leaves a function: each ends in a catch-all that logs and fails.

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corvane.h"
#include "corvane/handle.h"
#include "corvane_c/c_records.h"
#include "corvane_core/log.h"
#include "corvane_core/utf8.h"

namespace corvane::capi {
namespace {

constexpr const char* kTarget = "corvane";
constexpr std::int32_t kError = CORVANE_ERROR;
constexpr std::uint64_t kNoScan = 0;  // no scan number: the cloud was refused

// The opaque C handle is the address of the Handle itself, so this cast is the exact inverse of
// the one in create and involves no lookup or ownership change.
Handle* handle_of(CorvaneHandle* handle) { return reinterpret_cast<Handle*>(handle); }

// Only three kinds have a code of their own; Other leaves the switch and shares the general error
// code with refused arguments.
std::int32_t code_of(const HandleError& error) {
  switch (error.kind) {
    case HandleErrorKind::NoData:
      return CORVANE_NO_DATA;
    case HandleErrorKind::ChannelDisconnected:
      return CORVANE_CHANNEL_DISCONNECTED;
    case HandleErrorKind::CallbackRegistered:
      return CORVANE_CALLBACK_REGISTERED;
    case HandleErrorKind::Other:
      break;
  }
  return CORVANE_ERROR;
}

// Logs why a call was refused and gives its failure value.
template <class T>
T refused(const char* function, std::string_view why, T failure) {
  CORVANE_LOG_ERROR(kTarget, "{}: {}", function, why);
  return failure;
}

// What a catch-all logs; never throws itself.
void log_exception(const char* function) noexcept {
  // The bare throw rethrows the exception being handled, so this may be called only from inside a
  // catch block; elsewhere it would terminate the process. The outer try swallows whatever the
  // logging itself throws, which the noexcept would otherwise turn into termination.
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      CORVANE_LOG_ERROR(kTarget, "{}: {}", function, e.what());
    } catch (...) {
      CORVANE_LOG_ERROR(kTarget, "{}: unknown exception", function);
    }
  } catch (...) {
  }
}

// Shared by both create functions. An absent source skips the UTF-8 check and is passed on as
// absent, leaving the choice of configuration to Handle::create.
CorvaneHandle* create(std::optional<std::string_view> source, bool use_configured_lidar_vendor) {
  if (source && !core::valid_utf8(*source)) {
    CORVANE_LOG_ERROR(kTarget, "Invalid UTF-8 in config path");
    return nullptr;
  }
  auto handle = Handle::create(source, use_configured_lidar_vendor);
  if (!handle) {
    CORVANE_LOG_ERROR(kTarget, "Failed to create Corvane: {}", handle.error().text());
    return nullptr;
  }
  // Ownership passes to the host here, and corvane_destroy is the call that takes it back.
  return reinterpret_cast<CorvaneHandle*>(handle->release());
}

// One body for both array calls, steered by the size of Point: a record of five floats goes to
// add_points_xyzit, any other to add_points_xyzt. The host's array is read only after the
// pointers, the count and the stamp have passed their checks.
template <class Point>
std::uint64_t add_points(const char* function, CorvaneHandle* handle, std::int32_t sec, std::uint32_t nanosec,
                         const float* points, std::size_t count) {
  if (handle == nullptr) return refused(function, "handle is NULL", kNoScan);
  if (points == nullptr) return refused(function, "points is NULL", kNoScan);
  // An empty array gives 0 like a refusal but logs nothing. Since the pointer check comes first, a
  // NULL array with a count of 0 is still refused.
  if (count == 0) return 0;
  // The limit is 4294967295 / 20 = 214748364 points; one more would make a row of 4294967300
  // bytes, which no longer fits 32 bits. Checking before the vector is sized also prevents a huge
  // allocation from a bad count.
  if (count > kMaxArrayPoints) {
    return refused(function, fmt::format("{} points are more than {}", count, kMaxArrayPoints), kNoScan);
  }
  auto stamp = stamp_of(sec, nanosec);
  if (!stamp) return refused(function, stamp.error().message, kNoScan);
  // The host's floats, copied into point records (its array need not be aligned for them).
  constexpr std::size_t kFloats = sizeof(Point) / sizeof(float);
  std::vector<Point> copy(count);
  std::memcpy(copy.data(), points, count * kFloats * sizeof(float));
  Handle* h = handle_of(handle);
  // The branch is chosen at compile time, so each instantiation contains only the call that
  // matches its point type.
  HandleResult<std::uint64_t> number = [&] {
    if constexpr (kFloats == 5) {
      return h->add_points_xyzit(*stamp, std::span<const Point>(copy));
    } else {
      return h->add_points_xyzt(*stamp, std::span<const Point>(copy));
    }
  }();
  if (!number) return refused(function, number.error().text(), kNoScan);
  return *number;
}

// Folds the three outcomes of a receive into a code: an error becomes its own code without being
// logged, an empty optional becomes CORVANE_NO_DATA, and an output is copied into the host's
// records.
template <class Receive>
std::int32_t receive(CorvaneOdometry* out, CorvaneImuBias* bias, Receive&& call) {
  HandleResult<std::optional<OdometryOutput>> output = call();
  if (!output) return code_of(output.error());
  if (!*output) return CORVANE_NO_DATA;
  // The allocating step comes first, so when it throws, neither `out` nor `bias` has been touched.
  // The later assignment overwrites `out` without freeing what it held, so a host that reuses a
  // record must free it beforehand.
  const CorvaneOdometry record = owned_record(**output);
  if (bias != nullptr) *bias = bias_of(**output);
  *out = record;
  return CORVANE_OK;
}

}  // namespace

// Installs a stderr sink when the user asked for log output through the environment; the
// shared library calls it when it is loaded, so that hosts which cannot reach the log facade
// still see its records.
extern "C" void corvane_capi_log_from_environment() {
  try {
    // Only the presence of the variable is tested here, not its value. This runs while the library
    // is being loaded, where an exception would have no caller to handle it, so failures are
    // dropped.
    if (std::getenv(log::kLevelVariable) != nullptr) log::install_stderr_logger();
  } catch (...) {
  }
}

namespace {

// Runs the host's callback on a record that borrows the result's blocks for the call.
OdometryCallable adapter(CorvaneOdometryCallback callback, void* user_data) {
  // The output is taken by value and lives until the lambda returns, which keeps the borrowed
  // blocks valid for the whole call. The host must copy whatever it wants to keep. user_data is
  // stored as a bare pointer and handed back unchanged, so it has to stay valid for as long as the
  // callback can run.
  return [callback, user_data](OdometryOutput output) {
    try {
      const CorvaneOdometry record = borrowed_record(output);
      callback(&record, user_data);
    } catch (...) {
      log_exception("odometry callback");
    }
  };
}

// Same borrowing as in adapter. The bias is a separate copy, but it too is a local whose address
// is good only during the call.
OdometryCallable bias_adapter(CorvaneOdometryBiasCallback callback, void* user_data) {
  return [callback, user_data](OdometryOutput output) {
    try {
      const CorvaneOdometry record = borrowed_record(output);
      const CorvaneImuBias bias = bias_of(output);
      callback(&record, &bias, user_data);
    } catch (...) {
      log_exception("odometry callback");
    }
  };
}

}  // namespace
}  // namespace corvane::capi

using namespace corvane;
using namespace corvane::capi;

extern "C" {

CORVANE_API CorvaneHandle* corvane_create(const char* config_path) {
  try {
    // NULL stays distinct from a path by leaving the optional empty; building a string_view from a
    // null pointer would be undefined.
    std::optional<std::string_view> source;
    if (config_path != nullptr) source = std::string_view(config_path);
    return create(source, true);
  } catch (...) {
    log_exception("corvane_create");
    return nullptr;
  }
}

// NULL options act like corvane_create with a NULL path: no source, and the configured vendor flag
// left at true.
CORVANE_API CorvaneHandle* corvane_create_with_options(const CorvaneOptions* options) {
  try {
    std::optional<std::string_view> source;
    bool use_configured_lidar_vendor = true;
    if (options != nullptr) {
      if (options->config_path != nullptr) source = std::string_view(options->config_path);
      use_configured_lidar_vendor = c_flag(options->use_configured_lidar_vendor);
    }
    return create(source, use_configured_lidar_vendor);
  } catch (...) {
    log_exception("corvane_create_with_options");
    return nullptr;
  }
}

// The handle is invalid once this returns. The call may also come from inside the odometry
// callback, in which case the processing loop notices the handover after the callback and leaves.
CORVANE_API void corvane_destroy(CorvaneHandle* handle) {
  if (handle == nullptr) return;
  try {
    delete handle_of(handle);
  } catch (...) {
    log_exception("corvane_destroy");
  }
}

CORVANE_API int32_t corvane_add_imu(CorvaneHandle* handle, const CorvaneImu* imu) {
  constexpr const char* kName = "corvane_add_imu";
  try {
    if (handle == nullptr) return refused(kName, "handle is NULL", kError);
    if (imu == nullptr) return refused(kName, "imu is NULL", kError);
    // Conversion comes before the handle is involved, so a sample with a bad stamp is refused
    // without reaching it.
    auto msg = imu_of(*imu);
    if (!msg) return refused(kName, msg.error().message, kError);
    auto done = handle_of(handle)->add_imu(*msg);
    if (!done) return refused(kName, done.error().text(), code_of(done.error()));
    return CORVANE_OK;
  } catch (...) {
    log_exception(kName);
    return CORVANE_ERROR;
  }
}

CORVANE_API int32_t corvane_add_odom(CorvaneHandle* handle, const CorvaneWheelOdometry* odometry) {
  constexpr const char* kName = "corvane_add_odom";
  try {
    if (handle == nullptr) return refused(kName, "handle is NULL", kError);
    if (odometry == nullptr) return refused(kName, "odometry is NULL", kError);
    auto msg = odometry_of(*odometry);
    if (!msg) return refused(kName, msg.error().message, kError);
    auto done = handle_of(handle)->add_odom(*msg);
    // A refusal by the handle keeps its specific code, so a closed channel can be told from a
    // malformed record, which gives the general error.
    if (!done) return refused(kName, done.error().text(), code_of(done.error()));
    return CORVANE_OK;
  } catch (...) {
    log_exception(kName);
    return CORVANE_ERROR;
  }
}

CORVANE_API uint64_t corvane_add_pointcloud(CorvaneHandle* handle, const CorvanePointCloud* cloud) {
  constexpr const char* kName = "corvane_add_pointcloud";
  try {
    if (handle == nullptr) return refused(kName, "handle is NULL", kNoScan);
    if (cloud == nullptr) return refused(kName, "cloud is NULL", kNoScan);
    // Required even when field_count is 0, because cloud_of then still reads one descriptor.
    if (cloud->field == nullptr) return refused(kName, "field is NULL", kNoScan);
    if (cloud->data == nullptr) return refused(kName, "data is NULL", kNoScan);
    // The converted cloud still points at the caller's bytes, so those must stay unchanged until
    // this function returns.
    auto host_cloud = cloud_of(*cloud);
    if (!host_cloud) return refused(kName, host_cloud.error().message, kNoScan);
    auto number = handle_of(handle)->add_pointcloud(*host_cloud);
    // The return value is a scan number, so the kind of error survives only in the log; the host
    // sees 0 for every refusal.
    if (!number) return refused(kName, number.error().text(), kNoScan);
    return *number;
  } catch (...) {
    log_exception(kName);
    return 0;
  }
}

// `count` is in points, not floats: 100 points means 500 floats are read. The reserved argument is
// ignored.
CORVANE_API uint64_t corvane_add_points_xyzit_f32(CorvaneHandle* handle, int32_t stamp_sec, uint32_t stamp_nanosec,
                                                  const void* /*reserved*/, const float* points, size_t count) {
  constexpr const char* kName = "corvane_add_points_xyzit_f32";
  try {
    return add_points<PointXyzit>(kName, handle, stamp_sec, stamp_nanosec, points, count);
  } catch (...) {
    log_exception(kName);
    return 0;
  }
}

CORVANE_API uint64_t corvane_add_points_xyzt_f32(CorvaneHandle* handle, int32_t stamp_sec, uint32_t stamp_nanosec,
                                                 const void* /*reserved*/, const float* points, size_t count) {
  constexpr const char* kName = "corvane_add_points_xyzt_f32";
  try {
    return add_points<PointXyzt>(kName, handle, stamp_sec, stamp_nanosec, points, count);
  } catch (...) {
    log_exception(kName);
    return 0;
  }
}

CORVANE_API int32_t corvane_recv(CorvaneHandle* handle, CorvaneOdometry* out) {
  constexpr const char* kName = "corvane_recv";
  try {
    if (handle == nullptr) return refused(kName, "handle is NULL", kError);
    if (out == nullptr) return refused(kName, "out is NULL", kError);
    // The written-out return type gives receive the optional form it tests.
    return receive(out, nullptr,
                   [&]() -> HandleResult<std::optional<OdometryOutput>> { return handle_of(handle)->recv(); });
  } catch (...) {
    log_exception(kName);
    return CORVANE_ERROR;
  }
}

CORVANE_API int32_t corvane_recv_with_bias(CorvaneHandle* handle, CorvaneOdometry* out, CorvaneImuBias* bias) {
  constexpr const char* kName = "corvane_recv_with_bias";
  try {
    if (handle == nullptr) return refused(kName, "handle is NULL", kError);
    if (out == nullptr) return refused(kName, "out is NULL", kError);
    // A missing bias is refused here, since receive would take NULL to mean that no bias was asked
    // for.
    if (bias == nullptr) return refused(kName, "bias is NULL", kError);
    return receive(out, bias,
                   [&]() -> HandleResult<std::optional<OdometryOutput>> { return handle_of(handle)->recv(); });
  } catch (...) {
    log_exception(kName);
    return CORVANE_ERROR;
  }
}

CORVANE_API int32_t corvane_try_recv(CorvaneHandle* handle, CorvaneOdometry* out) {
  constexpr const char* kName = "corvane_try_recv";
  try {
    if (handle == nullptr) return refused(kName, "handle is NULL", kError);
    if (out == nullptr) return refused(kName, "out is NULL", kError);
    // When nothing is waiting, the empty optional comes out of receive as CORVANE_NO_DATA, and
    // `out` keeps its old contents.
    return receive(out, nullptr, [&] { return handle_of(handle)->try_recv(); });
  } catch (...) {
    log_exception(kName);
    return CORVANE_ERROR;
  }
}

CORVANE_API int32_t corvane_try_recv_with_bias(CorvaneHandle* handle, CorvaneOdometry* out, CorvaneImuBias* bias) {
  constexpr const char* kName = "corvane_try_recv_with_bias";
  try {
    if (handle == nullptr) return refused(kName, "handle is NULL", kError);
    if (out == nullptr) return refused(kName, "out is NULL", kError);
    if (bias == nullptr) return refused(kName, "bias is NULL", kError);
    return receive(out, bias, [&] { return handle_of(handle)->try_recv(); });
  } catch (...) {
    log_exception(kName);
    return CORVANE_ERROR;
  }
}

// NULL removes the callback instead of installing an empty one. Otherwise the pair is wrapped by
// adapter, so the processing thread, not the caller's, runs it.
CORVANE_API int32_t corvane_set_callback(CorvaneHandle* handle, CorvaneOdometryCallback callback, void* user_data) {
  constexpr const char* kName = "corvane_set_callback";
  try {
    if (handle == nullptr) return refused(kName, "handle is NULL", kError);
    if (callback == nullptr) {
      handle_of(handle)->clear_callback();
    } else {
      handle_of(handle)->set_callback(adapter(callback, user_data));
    }
    return CORVANE_OK;
  } catch (...) {
    log_exception(kName);
    return CORVANE_ERROR;
  }
}

CORVANE_API int32_t corvane_set_callback_with_bias(CorvaneHandle* handle, CorvaneOdometryBiasCallback callback,
                                                   void* user_data) {
  constexpr const char* kName = "corvane_set_callback_with_bias";
  try {
    if (handle == nullptr) return refused(kName, "handle is NULL", kError);
    // This reaches the same clear_callback as the setter without bias, so NULL passed to either
    // one has the same effect.
    if (callback == nullptr) {
      handle_of(handle)->clear_callback();
    } else {
      handle_of(handle)->set_callback_with_bias(bias_adapter(callback, user_data));
    }
    return CORVANE_OK;
  } catch (...) {
    log_exception(kName);
    return CORVANE_ERROR;
  }
}

// Meant for records filled by a receive call; those passed to a callback only borrow their blocks
// and must not come here. The pointers are reset, so a second call on the same struct does
// nothing, but a copy of the struct would still hold the released addresses.
CORVANE_API void corvane_free_odometry(CorvaneOdometry* odometry) {
  if (odometry != nullptr) free_odometry(*odometry);
}

// The string is a literal with static lifetime, so the host must not free it.
CORVANE_API const char* corvane_version(void) { return "0.0.8"; }

}  // extern "C"
