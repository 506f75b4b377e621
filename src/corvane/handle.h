#pragma once

// The object behind the C handle: builds one handle's configuration, pipeline, synchronizer
// and processing thread, routes the host's input calls into the synchronizer (holding back
// the start-up IMU window for the filter's initialisation), and delivers each scan's result
// by a receive call or by a callback on the processing thread.
//
// Threads: creation and destruction run on the host's calling thread; the input calls, the
// receive calls and the callback installs may come from any host thread. Callbacks run on the
// processing thread, one at a time, in result order.
//
// Teardown (the destructor) joins every thread of the handle. Destroying the handle from inside
// its own callback is allowed: the destructor then returns at once and the teardown finishes on
// the processing thread after the callback returns.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "corvane/output_frame.h"
#include "corvane_core/result.h"
#include "corvane_sync/records.h"

namespace corvane {

enum class HandleErrorKind { NoData, ChannelDisconnected, CallbackRegistered, Other };

// The error of every fallible handle operation. `text()` is what the host's log shows:
// "no data available yet", "pipeline channel disconnected", "cannot poll while a callback is
// registered. Call clear_callback() first", or the carried error's message for `Other`.
struct HandleError {
  HandleErrorKind kind = HandleErrorKind::Other;
  core::Error error;  // `Other` only

  static HandleError other(core::Error error) { return {HandleErrorKind::Other, std::move(error)}; }
  [[nodiscard]] std::string text() const;
};

template <class T>
using HandleResult = tl::expected<T, HandleError>;

// One PointCloud2 field descriptor as the host hands it in.
struct HostPointField {
  std::string name;
  std::uint32_t offset = 0;
  std::uint8_t datatype = 0;
};

// One host cloud; `data` is copied.
struct HostCloud {
  core::Stamp stamp;
  std::uint32_t width = 0;
  std::uint32_t point_step = 0;
  std::uint32_t row_step = 0;
  std::vector<HostPointField> fields;
  std::span<const std::uint8_t> data;
  bool is_dense = false;
};

struct PointXyzit {
  float x, y, z, intensity, t;
};
struct PointXyzt {
  float x, y, z, t;
};

// A callback takes one result, already in the output frame, by value.
using OdometryCallable = std::function<void(OdometryOutput)>;

struct CreateSeams;

class Handle {
 public:
  // Creation: `source` is a file path, an http(s) URL, or absent for the built-in configuration
  // alone. With `use_configured_lidar_vendor` false the vendor is forced to Ouster. A failure
  // releases everything built so far and says why ("Failed to read configuration '…': …").
  static HandleResult<std::unique_ptr<Handle>> create(std::optional<std::string_view> source,
                                                      bool use_configured_lidar_vendor = true);

  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle();

  // Input calls. The only error is `Other` "Handle is closed" once teardown has begun; drops
  // inside the synchronizer (full queues, calibration) are not reported.
  HandleResult<void> add_imu(const sync::ImuMsg& sample);
  HandleResult<void> add_odom(const sync::OdometryMsg& message);
  // The scan number the synchronizer drew for the cloud (also when it then dropped it).
  HandleResult<std::uint64_t> add_pointcloud(const HostCloud& cloud);
  // Clouds of 20-byte points x, y, z, intensity (float) and t (uint32, saturated from the float);
  // an empty list gives scan number 0 without reaching the synchronizer. A list whose row of
  // bytes would not fit 32 bits (more than 214,748,364 points) is refused with `Other`.
  HandleResult<std::uint64_t> add_points_xyzit(core::Stamp stamp, std::span<const PointXyzit> points);
  HandleResult<std::uint64_t> add_points_xyzt(core::Stamp stamp, std::span<const PointXyzt> points);

  // Receive calls: refused with `CallbackRegistered` while a callback is installed, and with
  // `ChannelDisconnected` once the processing thread has ended and nothing is pending. A
  // blocking receive called from inside a callback fails instead of waiting for itself.
  HandleResult<OdometryOutput> recv();
  HandleResult<std::optional<OdometryOutput>> try_recv();

  // Installs a callback after discarding every result pending for polling. Replacing or
  // clearing a callback waits until a call in progress has returned (unless called from that
  // callback), so the host may free what the old callback used once this returns.
  void set_callback(OdometryCallable callback);
  void set_callback_with_bias(OdometryCallable callback);
  void clear_callback();

 private:
  struct State;
  friend HandleResult<std::unique_ptr<Handle>> create_handle(std::optional<std::string_view>, bool, const CreateSeams&);
  friend std::size_t pending_results(const Handle&);
  explicit Handle(std::shared_ptr<State> state);
  void install(std::shared_ptr<OdometryCallable> callable, bool drain);
  std::shared_ptr<State> state_;
};

}  // namespace corvane
