#include "corvane_sync/sync_worker.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

#include "corvane_core/log.h"
#include "corvane_core/log_debouncer.h"

namespace corvane::sync {
namespace {

constexpr const char* kTarget = "corvane_sync";
constexpr std::size_t kSpanReserve = 100;
// How often a wait for an acknowledgement looks at the stop request.
constexpr std::chrono::milliseconds kStopPoll{20};
// A scan that waits this long for the IMU to pass its end is reported (the wait goes on).
constexpr std::chrono::seconds kImuStall{1};
// A Livox scan whose last point time exceeds this carries no usable per-point times.
constexpr double kLivoxMaxPointTime = 0.2;
constexpr double kEpsilon = 0x1p-52;

double seconds(const Stamp& stamp) { return stamp.seconds(); }

// One worker thread's loop; every step returns false when the worker is to end.
class SyncWorker {
 public:
  explicit SyncWorker(SyncWorkerSettings& settings) : s_(settings) {}

  void run() {
    while (!stopping()) {
      auto scan = s_.scans.recv();
      if (!scan || stopping()) return;
      if (!handle(std::move(*scan))) return;
    }
  }

 private:
  bool stopping() const { return s_.stop.stop_requested(); }
  bool in_map_only_phase() const { return state_.map_only_count < s_.initial_scan_accumulate; }

  bool handle(PreprocessedScan scan) {
    count_missing(scan.ingest_sequence);
    if (in_map_only_phase()) {
      state_.dropped = 0;
    } else {
      report_missing();
      if (state_.awaiting_ack && s_.acks && !await_ack()) return false;
      state_.awaiting_ack = false;
    }
    state_.timers.merge(scan.timers);
    if (in_map_only_phase()) return send_map_only(std::move(scan));
    return synchronize(std::move(scan));
  }

  void count_missing(std::uint64_t sequence) {
    if (state_.previous_sequence && sequence > *state_.previous_sequence) {
      state_.dropped += sequence - *state_.previous_sequence - 1;
    }
    state_.previous_sequence = sequence;
  }

  void report_missing() {
    if (state_.dropped > 0 && core::should_warn("pointcloud_preproc_skipped_scans")) {
      CORVANE_LOG_WARN(kTarget, "Pointcloud preprocessing dropped {} scan(s) to keep up with the input rate",
                       state_.dropped);
      state_.dropped = 0;
    }
  }

  // Waits for the acknowledgement of the scan sent last; earlier numbers are skipped.
  bool await_ack() {
    while (true) {
      auto ack = s_.acks->recv_for(kStopPoll);
      if (!ack) {
        if (ack.error() == RecvError::Timeout) {
          if (stopping()) return false;
          continue;
        }
        CORVANE_LOG_WARN(kTarget, "Could not wait for next sync");
        return false;
      }
      if (*ack == state_.expected_ack) return true;
      if (*ack > state_.expected_ack) {
        CORVANE_LOG_WARN(kTarget, "Expected correction for scan {}, received scan {}", state_.expected_ack, *ack);
        return true;
      }
    }
  }

  bool send(SyncedScan out) {
    const std::uint64_t number = out.scan_number;
    if (!s_.output.send(std::move(out))) return false;
    state_.awaiting_ack = true;
    state_.expected_ack = number;
    return true;
  }

  bool send_map_only(PreprocessedScan scan) {
    if (s_.vendor == core::LidarVendor::NoTimestamp) state_.previous_end = seconds(scan.stamp);
    SyncedScan out;
    out.points = std::move(scan.points);
    out.frame_id = std::move(scan.frame_id);
    out.timers = state_.timers;
    out.full_cloud = std::move(scan.full_cloud);
    out.scan_number = scan.scan_number;
    out.map_only = true;
    if (!send(std::move(out))) return false;
    state_.map_only_count += 1;
    return true;
  }

  bool synchronize(PreprocessedScan scan) {
    const double previous_end = state_.previous_end;
    ScanWindow window =
        scan_window(s_.vendor, seconds(scan.stamp), scan.first_point_time, scan.last_point_time, previous_end);
    if (window.empty()) {
      // Without a previous window the next one starts here, so that a row of scans without
      // a span of their own is not dropped for ever.
      if (previous_end <= 0.0 && std::isfinite(window.end)) state_.previous_end = window.end;
      return true;
    }

    std::vector<ImuMsg> imu;
    if (s_.imu) {
      imu.reserve(kSpanReserve);
      if (!gather_imu(window, imu)) return false;
      if (imu.empty()) {
        if (core::should_warn("no_imu_data_in_span")) CORVANE_LOG_WARN(kTarget, "No imu data in span");
        return true;
      }
    }
    std::vector<OdometryMsg> odometry;
    odometry.reserve(kSpanReserve);
    if (!gather_odometry(window, odometry)) return false;

    auto by_time = [](const auto& a, const auto& b) { return seconds(a.stamp) < seconds(b.stamp); };
    std::stable_sort(imu.begin(), imu.end(), by_time);
    std::stable_sort(odometry.begin(), odometry.end(), by_time);
    if (s_.vendor == core::LidarVendor::NoTimestamp && previous_end <= 0.0) {
      // The first window has no start of its own: it begins with the first sample, or with
      // its end when there are no samples (lidar-only).
      window.start = imu.empty() ? window.end : seconds(imu.front().stamp);
      window.span.span_start = window.start;
    }

    SyncedScan out;
    if (!s_.imu) {
      out.points = std::move(scan.points);
      out.full_cloud = std::move(scan.full_cloud);
      if (s_.imu_batch_callback && *s_.imu_batch_callback) {
        out.pose = (*s_.imu_batch_callback)(imu, odometry, out.points, window.span,
                                            out.full_cloud ? &*out.full_cloud : nullptr);
      }
    } else {
      DeskewSpan span = deskew_begin(state_.deskew_timers, std::move(scan.points), std::move(scan.full_cloud), imu,
                                     odometry, window.span, s_.imu_batch_callback.get());
      state_.timers.merge(state_.deskew_timers);
      out.points = std::move(span.points);
      out.full_cloud = std::move(span.full_cloud);
      out.angular_velocity = span.angular_velocity;
      out.pose = snapshot(window, imu, span.pose);
    }
    out.imu = std::move(imu);
    out.frame_id = std::move(scan.frame_id);
    out.stamp = Stamp::from_seconds(window.end);
    out.timers = state_.timers;
    out.scan_number = scan.scan_number;
    if (!send(std::move(out))) return false;
    state_.previous_end = window.end;
    return true;
  }

  // The pose reported with the scan: the state query, else dead reckoning (with a
  // calibrated IMU), else the callback's orientation.
  core::Pose snapshot(const ScanWindow& window, const std::vector<ImuMsg>& imu, const core::Pose& deskew_pose) {
    if (s_.state_query_callback && *s_.state_query_callback) {
      const auto state = (*s_.state_query_callback)(window.start, window.span.time_base, window.end, imu);
      return core::Pose{core::Quaternion::from_xyzw(state[0], state[1], state[2], state[3]),
                        core::Vec3(state[4], state[5], state[6])};
    }
    if (s_.intrinsics_loaded) {
      const core::ScopedStageTimer timer(state_.timers, "preint imu");
      // From the window start: also the previous end, except for a first window, which has none.
      return preintegrate_imu(imu, window.start, s_.gravity);
    }
    return core::Pose{deskew_pose.rotation, core::Vec3::Zero()};
  }

  // Sorts one sample into the window; false once one lies past its end (it is then held).
  bool take_imu(const ScanWindow& window, ImuMsg msg, std::vector<ImuMsg>& imu) {
    const double t = seconds(msg.stamp);
    if (t < window.start) return true;
    if (t <= window.end) {
      imu.push_back(std::move(msg));
      return true;
    }
    state_.held_imu = std::move(msg);
    return false;
  }

  bool imu_closed(RecvError error, bool waited) {
    if (stopping()) return false;
    if (waited) {
      CORVANE_LOG_ERROR(kTarget, "Imu receiver closed: {}", to_string(error));
    } else {
      CORVANE_LOG_ERROR(kTarget, "Imu receiver closed");
    }
    return false;
  }

  // The next sample, however long it takes; a scan kept waiting by an IMU that has gone quiet is
  // reported, so that a host whose IMU stopped hears of it.
  RecvResult<ImuMsg> wait_for_imu(Receiver<ImuMsg>& queue, const ScanWindow& window) {
    const auto start = std::chrono::steady_clock::now();
    bool reported = false;
    while (true) {
      RecvResult<ImuMsg> msg = queue.recv_for(kStopPoll);
      if (msg || msg.error() != RecvError::Timeout) return msg;
      if (stopping()) return tl::unexpected(RecvError::Disconnected);
      if (!reported && std::chrono::steady_clock::now() - start >= kImuStall) {
        reported = true;
        if (core::should_warn("waiting_for_imu")) {
          CORVANE_LOG_WARN(kTarget, "No IMU sample for {} s: the scan ending at {:.6f} waits for the IMU",
                           kImuStall.count(), window.end);
        }
      }
    }
  }

  // The window's IMU samples; false when the worker is to end.
  bool gather_imu(const ScanWindow& window, std::vector<ImuMsg>& imu) {
    if (state_.held_imu) {
      ImuMsg held = std::move(*state_.held_imu);
      state_.held_imu.reset();
      if (!take_imu(window, std::move(held), imu)) return true;
    }
    Receiver<ImuMsg>& queue = *s_.imu;
    bool polled = false;
    while (true) {
      RecvResult<ImuMsg> msg = tl::unexpected(RecvError::Empty);
      bool waited = false;
      if (std::holds_alternative<sync_mode::WaitForImu>(s_.mode)) {
        msg = wait_for_imu(queue, window);
        waited = true;
      } else if (std::holds_alternative<sync_mode::LidarTrigger>(s_.mode)) {
        msg = queue.try_recv();
        if (!msg && msg.error() == RecvError::Empty) return true;
      } else if (auto* external = std::get_if<sync_mode::External>(&s_.mode)) {
        msg = queue.try_recv();
        if (!msg && msg.error() == RecvError::Empty) {
          if (!polled && external->poll) external->poll();
          polled = true;
          msg = queue.recv();
          waited = true;
        }
      } else {
        return true;  // lidar-only: no IMU queue
      }
      if (!msg) return imu_closed(msg.error(), waited);
      if (!take_imu(window, std::move(*msg), imu)) return true;
    }
  }

  // Sorts one message into the window; false once one lies past its end (it is then held).
  bool take_odometry(const ScanWindow& window, OdometryMsg msg, std::vector<OdometryMsg>& odometry) {
    const double t = seconds(msg.stamp);
    if (t < window.start) {
      if (core::should_warn("odom_msg_too_early")) CORVANE_LOG_WARN(kTarget, "Odom msg too early, skipped.");
      return true;
    }
    if (t <= window.end) {
      odometry.push_back(std::move(msg));
      return true;
    }
    state_.held_odometry = std::move(msg);
    if (core::should_warn("odom_msg_too_late")) {
      CORVANE_LOG_WARN(kTarget, "Odom msg too late, will be picked up in next frame.");
    }
    return false;
  }

  // The window's odometry messages from what is queued; false when the queue is closed.
  bool gather_odometry(const ScanWindow& window, std::vector<OdometryMsg>& odometry) {
    if (state_.held_odometry) {
      OdometryMsg held = std::move(*state_.held_odometry);
      state_.held_odometry.reset();
      if (!take_odometry(window, std::move(held), odometry)) return true;
    }
    while (true) {
      auto msg = s_.odometry.try_recv();
      if (!msg) return msg.error() == RecvError::Empty;
      if (!take_odometry(window, std::move(*msg), odometry)) return true;
    }
  }

  SyncWorkerSettings& s_;
  SyncWorkerState state_;
};

void log_failure(std::exception_ptr failure) noexcept {
  try {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      CORVANE_LOG_ERROR(kTarget, "Closing sync worker after a failure: {}", e.what());
    } catch (...) {
      CORVANE_LOG_ERROR(kTarget, "Closing sync worker after a failure");
    }
  } catch (...) {
  }
}

}  // namespace

bool ScanWindow::empty() const { return !std::isfinite(start) || !std::isfinite(end) || end <= start; }

ScanWindow scan_window(core::LidarVendor vendor, double stamp, double first, double last, double previous_end) {
  ScanWindow window;
  double nominal_start = stamp + first;
  window.end = stamp + last;
  window.span.point_times = true;
  if (vendor == core::LidarVendor::NoTimestamp) {
    nominal_start = 0.0;
    window.end = stamp;
    window.span.point_times = false;
  } else if (vendor == core::LidarVendor::Livox && (last > kLivoxMaxPointTime || last - first <= kEpsilon)) {
    nominal_start = stamp;
    window.end = stamp;
    window.span.point_times = false;
  }
  window.start = previous_end > 0.0 ? previous_end : nominal_start;
  window.span.span_start = window.start;
  // Point times count from the header stamp for every vendor.
  window.span.time_base = stamp;
  window.span.scan_span = window.span.point_times ? last : window.end;
  return window;
}

void sync_worker_loop(SyncWorkerSettings settings) noexcept {
  try {
    SyncWorker(settings).run();
  } catch (...) {
    log_failure(std::current_exception());
  }
}

}  // namespace corvane::sync
