#include "corvane_sync/sync_worker.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "corvane_core/geometry/quaternion.h"
#include "corvane_core/log.h"
#include "corvane_core/log_debouncer.h"

namespace corvane::sync {
namespace {

using core::LidarVendor;
using namespace std::chrono_literals;

constexpr auto kWait = 5s;      // for anything that must arrive
constexpr auto kQuiet = 100ms;  // for anything that must not

// Stamps on a millisecond grid, so that test times and window bounds compare exactly.
Stamp at_ms(std::int64_t ms) {
  return Stamp{static_cast<std::int32_t>(ms / 1000), static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
}
double seconds_ms(std::int64_t ms) { return at_ms(ms).seconds(); }

ImuMsg imu_at(std::int64_t ms) {
  ImuMsg m;
  m.stamp = at_ms(ms);
  m.angular_velocity = {static_cast<double>(ms), 0.0, 0.0};  // tags the sample
  m.linear_acceleration = {0.0, 0.0, 9.81};
  return m;
}

OdometryMsg odom_at(std::int64_t ms, double tag = 0.0) {
  OdometryMsg m;
  m.stamp = at_ms(ms);
  m.linear_velocity = {tag, 0.0, 0.0};
  return m;
}

// A scan with header stamp `stamp_ms` and first/last point times in seconds.
PreprocessedScan scan(std::uint64_t number, std::int64_t stamp_ms, double first, double last,
                      std::optional<std::uint64_t> sequence = std::nullopt) {
  PreprocessedScan s;
  s.points = {{1, 2, 3, 4, static_cast<float>(first)}, {5, 6, 7, 8, static_cast<float>(last)}};
  s.first_point_time = first;
  s.last_point_time = last;
  s.frame_id = "lidar";
  s.stamp = at_ms(stamp_ms);
  s.scan_number = number;
  s.ingest_sequence = sequence.value_or(number);
  return s;
}

core::Pose pose(double qx, double qy, double qz, double qw, double x, double y, double z) {
  return core::Pose{core::Quaternion::from_xyzw(qx, qy, qz, qw), core::Vec3(x, y, z)};
}

std::vector<std::int64_t> tags(const std::vector<ImuMsg>& imu) {
  std::vector<std::int64_t> out;
  for (const auto& m : imu) out.push_back(static_cast<std::int64_t>(m.angular_velocity[0]));
  return out;
}

struct BatchCall {
  std::vector<ImuMsg> imu;
  std::vector<OdometryMsg> odometry;
  SpanTimes times;
};

struct WorkerOptions {
  SyncMode mode = sync_mode::LidarTrigger{};
  std::uint64_t accumulate = 0;
  LidarVendor vendor = LidarVendor::Ouster;
  bool lidar_only = false;
  bool acks = false;
  bool state_query = true;
  bool intrinsics_loaded = false;
};

// A worker on plain channels with a recording IMU batch callback.
class SyncWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override { core::set_warning_debounce(0.0); }
  void TearDown() override {
    stop();
    core::set_warning_debounce(1.0);
  }

  void start(const WorkerOptions& o = {}) {
    auto scans = Channel<PreprocessedScan>::bounded(8);
    auto imu = Channel<ImuMsg>::bounded(1024);
    auto odometry = Channel<OdometryMsg>::bounded(1024);
    auto out = Channel<SyncedScan>::bounded(8);
    scans_.emplace(std::move(scans.sender));
    odom_.emplace(std::move(odometry.sender));
    out_.emplace(std::move(out.receiver));
    std::optional<Receiver<ImuMsg>> imu_rx;
    if (!o.lidar_only) {
      imu_.emplace(std::move(imu.sender));
      imu_rx.emplace(std::move(imu.receiver));
    }
    std::optional<ScanAckReceiver> ack_rx;
    if (o.acks) {
      auto acks = Channel<std::uint64_t>::unbounded();
      acks_.emplace(std::move(acks.sender));
      ack_rx.emplace(std::move(acks.receiver));
    }
    auto callback = std::make_shared<ImuBatchCallback>(
        [this](const std::vector<ImuMsg>& imu, const std::vector<OdometryMsg>& odometry,
               std::vector<core::Point>& points, const SpanTimes& times, std::vector<core::Point>*) {
          if (throw_in_callback_) throw std::runtime_error("boom");
          for (auto& p : points) p.x += 100.0f;  // marks the deskew
          std::lock_guard lock(mutex_);
          calls_.push_back({imu, odometry, times});
          return pose(0.0, 0.0, 1.0, 0.0, 7.0, 8.0, 9.0);
        });
    std::shared_ptr<StateQueryCallback> query;
    if (o.state_query) {
      query = std::make_shared<StateQueryCallback>([](double, double, double, const std::vector<ImuMsg>&) {
        return std::array<double, 13>{0.0, 1.0, 0.0, 0.0, 1.0, 2.0, 3.0, 0.5, 0.5, 0.5, 0, 0, 0};
      });
    }
    SyncWorkerSettings settings{std::move(scans.receiver),
                                std::move(imu_rx),
                                std::move(odometry.receiver),
                                std::move(out.sender),
                                std::move(ack_rx),
                                o.mode,
                                9.81,
                                o.accumulate,
                                callback,
                                query,
                                o.intrinsics_loaded,
                                o.vendor,
                                {}};
    worker_ = std::thread(sync_worker_loop, std::move(settings));
  }

  // Closes every end the test holds, which ends the worker wherever it waits.
  void stop() {
    scans_.reset();
    imu_.reset();
    odom_.reset();
    acks_.reset();
    out_.reset();
    if (worker_.joinable()) worker_.join();
  }

  void push(PreprocessedScan s) { ASSERT_TRUE(scans_->send(std::move(s))); }
  void push_imu(std::initializer_list<std::int64_t> ms) {
    for (auto t : ms) ASSERT_TRUE(imu_->send(imu_at(t)));
  }
  void push_imu_range(std::int64_t from_ms, std::int64_t to_ms, std::int64_t step_ms) {
    for (auto t = from_ms; t <= to_ms; t += step_ms) ASSERT_TRUE(imu_->send(imu_at(t)));
  }

  std::optional<SyncedScan> next(std::chrono::milliseconds timeout = kWait) {
    auto r = out_->recv_for(timeout);
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  bool output_closed() {
    auto r = out_->recv_for(kWait);
    return !r && r.error() == RecvError::Disconnected;
  }

  std::vector<BatchCall> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::optional<Sender<PreprocessedScan>> scans_;
  std::optional<Sender<ImuMsg>> imu_;
  std::optional<Sender<OdometryMsg>> odom_;
  std::optional<Sender<std::uint64_t>> acks_;
  std::optional<Receiver<SyncedScan>> out_;
  std::thread worker_;
  std::mutex mutex_;
  std::vector<BatchCall> calls_;
  std::atomic<bool> throw_in_callback_{false};
};

// Two scans, A at 100.0 s and B at 100.1 s, the first with no window before it; IMU samples
// every 10 ms from 99.9 s to 100.3 s are all queued beforehand.
TEST_F(SyncWorkerTest, WindowTablePerVendor) {
  struct Window {
    double start, end;
    bool point_times;
    double scan_span;
  };
  struct Case {
    const char* name;
    LidarVendor vendor;
    double first, last;
    std::optional<Window> a;  // none: A's window is empty and A is dropped
    Window b;
  };
  const double s = seconds_ms(100'000);
  const double t = seconds_ms(100'100);
  const Window timed_b{s + 0.09, t + 0.09, true, 0.09};
  const Window untimed_b{s, t, false, t};
  const Case cases[] = {
      {"Velodyne", LidarVendor::Velodyne, 0.01, 0.09, Window{s + 0.01, s + 0.09, true, 0.09}, timed_b},
      {"Livox with point times", LidarVendor::Livox, 0.01, 0.09, Window{s + 0.01, s + 0.09, true, 0.09}, timed_b},
      {"Livox, last point time over 0.2 s", LidarVendor::Livox, 0.01, 0.5, std::nullopt, untimed_b},
      {"Livox, all points at one time", LidarVendor::Livox, 0.05, 0.05, std::nullopt, untimed_b},
      // Points count from the header stamp for LivoxMid360 too, so its window covers them.
      {"LivoxMid360", LidarVendor::LivoxMid360, 0.01, 0.09, Window{s + 0.01, s + 0.09, true, 0.09}, timed_b},
      {"Ouster", LidarVendor::Ouster, 0.01, 0.09, Window{s + 0.01, s + 0.09, true, 0.09}, timed_b},
      {"Robosense", LidarVendor::Robosense, 0.01, 0.09, Window{s + 0.01, s + 0.09, true, 0.09}, timed_b},
      {"Hesai", LidarVendor::Hesai, 0.01, 0.09, Window{s + 0.01, s + 0.09, true, 0.09}, timed_b},
      {"Blickfeld", LidarVendor::Blickfeld, 0.01, 0.09, Window{s + 0.01, s + 0.09, true, 0.09}, timed_b},
      {"SickMultiScan", LidarVendor::SickMultiScan, 0.01, 0.09, Window{s + 0.01, s + 0.09, true, 0.09}, timed_b},
      // The first window starts at the earliest sample.
      {"NoTimestamp", LidarVendor::NoTimestamp, 0.0, 0.0, Window{seconds_ms(99'900), s, false, s},
       Window{s, t, false, t}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stop();
    calls_.clear();
    WorkerOptions o;
    o.vendor = c.vendor;
    start(o);
    push_imu_range(99'900, 100'300, 10);
    push(scan(1, 100'000, c.first, c.last));
    push(scan(2, 100'100, c.first, c.last));

    std::set<std::int64_t> delivered;
    std::size_t index = 0;  // of the callback call, in order
    auto check = [&](const Window& w, std::uint64_t number, std::int64_t stamp_ms) {
      auto out = next();
      ASSERT_TRUE(out);
      EXPECT_EQ(out->scan_number, number);
      EXPECT_FALSE(out->map_only);
      EXPECT_EQ(out->stamp, Stamp::from_seconds(w.end));
      const auto all = calls();
      ASSERT_GT(all.size(), index);
      const BatchCall& call = all[index++];
      EXPECT_DOUBLE_EQ(call.times.span_start, w.start);
      EXPECT_DOUBLE_EQ(call.times.time_base, seconds_ms(stamp_ms));
      EXPECT_DOUBLE_EQ(call.times.scan_span, w.scan_span);
      EXPECT_EQ(call.times.point_times, w.point_times);
      // Exactly the samples of [start, end] that no earlier scan took.
      std::vector<std::int64_t> expected;
      for (std::int64_t ms = 99'900; ms <= 100'300; ms += 10) {
        const double ts = seconds_ms(ms);
        if (ts >= w.start && ts <= w.end && !delivered.count(ms)) expected.push_back(ms);
      }
      EXPECT_EQ(tags(out->imu), expected);
      EXPECT_EQ(tags(call.imu), expected);
      for (auto ms : expected) delivered.insert(ms);
    };
    if (c.a) check(*c.a, 1, 100'000);
    check(c.b, 2, 100'100);
  }
}

// Samples at the window's bounds are kept; a sample held past one window is neither lost
// nor duplicated, and belongs to the first later window that reaches it.
TEST_F(SyncWorkerTest, ImuSamplesAtTheWindowBoundsAndTheHeldSample) {
  log::CapturingSink sink(log::Level::Warn);
  start();
  // Window A: [100.01, 100.09]; B: [100.09, 100.19]; C: [100.09, 100.29], since B found nothing.
  push_imu({100'000, 100'010, 100'090, 100'290});
  push(scan(1, 100'000, 0.01, 0.09));
  auto a = next();
  ASSERT_TRUE(a);
  EXPECT_EQ(tags(a->imu), (std::vector<std::int64_t>{100'010, 100'090}));

  push(scan(2, 100'100, 0.01, 0.09));  // the held 100.29 lies past its end
  EXPECT_FALSE(next(kQuiet));
  EXPECT_EQ(sink.count("No imu data in span", log::Level::Warn), 1u);

  push(scan(3, 100'200, 0.01, 0.09));
  auto c = next();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->scan_number, 3u);
  EXPECT_EQ(tags(c->imu), (std::vector<std::int64_t>{100'290}));
  EXPECT_DOUBLE_EQ(calls().back().times.span_start, seconds_ms(100'000) + 0.09);
}

// Waiting for IMU: a scan goes out only once a sample past its end has arrived.
TEST_F(SyncWorkerTest, WaitForImuHoldsTheScanUntilASamplePastItsEnd) {
  WorkerOptions o;
  o.mode = sync_mode::WaitForImu{};
  start(o);
  push(scan(1, 100'000, 0.01, 0.09));
  push_imu({100'020, 100'050});
  EXPECT_FALSE(next(kQuiet));
  push_imu({100'100});
  auto out = next();
  ASSERT_TRUE(out);
  EXPECT_EQ(tags(out->imu), (std::vector<std::int64_t>{100'020, 100'050}));
}

// The external mode drains the queue, asks its hook once when it runs empty, then waits.
TEST_F(SyncWorkerTest, ExternalModeAsksItsHookOncePerWindow) {
  std::atomic<int> polls{0};
  WorkerOptions o;
  o.mode = sync_mode::External{[&] {
    polls += 1;
    imu_->send(imu_at(100'100));
  }};
  start(o);
  push_imu({100'020});
  push(scan(1, 100'000, 0.01, 0.09));
  auto out = next();
  ASSERT_TRUE(out);
  EXPECT_EQ(tags(out->imu), (std::vector<std::int64_t>{100'020}));
  EXPECT_EQ(polls.load(), 1);
}

TEST_F(SyncWorkerTest, AClosedImuQueueEndsTheWorker) {
  struct Case {
    SyncMode mode;
    const char* message;
  };
  const Case cases[] = {
      {sync_mode::LidarTrigger{}, "Imu receiver closed"},
      {sync_mode::WaitForImu{}, "Imu receiver closed: receiving on a closed channel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    stop();
    log::CapturingSink sink(log::Level::Error);
    WorkerOptions o;
    o.mode = c.mode;
    start(o);
    push_imu({100'020});
    imu_.reset();
    push(scan(1, 100'000, 0.01, 0.09));
    EXPECT_TRUE(output_closed());
    ASSERT_EQ(sink.records().size(), 1u);
    EXPECT_EQ(sink.records()[0].message, c.message);
    EXPECT_EQ(sink.records()[0].target, "corvane_sync");
  }
}

// Too early is discarded, too late is held for the next window (with what queued behind
// it); equal stamps keep their arrival order.
TEST_F(SyncWorkerTest, OdometryTooEarlyAndTooLate) {
  log::CapturingSink sink(log::Level::Warn);
  start();
  push_imu_range(100'000, 100'300, 10);
  for (auto [ms, tag] : std::vector<std::pair<std::int64_t, double>>{
           {100'000, 0}, {100'050, 1}, {100'030, 2}, {100'050, 3}, {100'150, 4}, {100'120, 5}}) {
    ASSERT_TRUE(odom_->send(odom_at(ms, tag)));
  }
  auto tags_of = [](const std::vector<OdometryMsg>& odometry) {
    std::vector<double> out;
    for (const auto& m : odometry) out.push_back(m.linear_velocity[0]);
    return out;
  };
  push(scan(1, 100'000, 0.01, 0.09));  // [100.01, 100.09]
  ASSERT_TRUE(next());
  EXPECT_EQ(tags_of(calls().back().odometry), (std::vector<double>{2, 1, 3}));
  EXPECT_EQ(sink.count("Odom msg too early, skipped.", log::Level::Warn), 1u);
  EXPECT_EQ(sink.count("Odom msg too late, will be picked up in next frame.", log::Level::Warn), 1u);

  push(scan(2, 100'100, 0.01, 0.09));  // [100.09, 100.19]
  ASSERT_TRUE(next());
  EXPECT_EQ(tags_of(calls().back().odometry), (std::vector<double>{5, 4}));
}

// Map-only scans go out without a wait; before scan 4 the worker consumes the
// acknowledgements up to 3; a larger one warns and ends the wait; a closed channel ends
// the worker and closes its output.
TEST_F(SyncWorkerTest, AcknowledgementProtocol) {
  log::CapturingSink sink(log::Level::Warn);
  WorkerOptions o;
  o.accumulate = 3;
  o.acks = true;
  start(o);
  push_imu_range(99'900, 100'900, 10);
  for (std::uint64_t n = 1; n <= 4; ++n) push(scan(n, 99'900 + 100 * static_cast<std::int64_t>(n), 0.01, 0.09));
  for (std::uint64_t n = 1; n <= 3; ++n) {
    auto m = next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->scan_number, n);
    EXPECT_TRUE(m->map_only);
    EXPECT_TRUE(m->imu.empty());
    EXPECT_EQ(m->stamp, Stamp{});
    EXPECT_EQ(m->pose.rotation, core::Quaternion::identity());
    EXPECT_EQ(m->pose.translation, core::Vec3::Zero());
    EXPECT_EQ(m->angular_velocity, (std::array<double, 3>{}));
    EXPECT_EQ(m->points[0].x, 1.0f);  // not deskewed
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(next(kQuiet));
  acks_->send(1);
  acks_->send(2);
  EXPECT_FALSE(next(kQuiet));
  acks_->send(3);
  auto fourth = next();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->scan_number, 4u);
  EXPECT_FALSE(fourth->map_only);

  push(scan(5, 100'400, 0.01, 0.09));
  acks_->send(7);
  auto fifth = next();
  ASSERT_TRUE(fifth);
  EXPECT_EQ(fifth->scan_number, 5u);
  EXPECT_EQ(sink.count("Expected correction for scan 4, received scan 7", log::Level::Warn), 1u);

  push(scan(6, 100'500, 0.01, 0.09));
  acks_.reset();
  EXPECT_TRUE(output_closed());
  EXPECT_EQ(sink.count("Could not wait for next sync", log::Level::Warn), 1u);
}

// Gaps in this synchronizer's own sequence are reported; gaps in the process-wide scan
// numbers (another handle's scans) are not.
TEST_F(SyncWorkerTest, MissingScansAreCountedOnTheIngestSequence) {
  log::CapturingSink sink(log::Level::Warn);
  start();
  push_imu_range(100'000, 100'600, 10);
  push(scan(200, 100'000, 0.01, 0.09, 1));
  push(scan(205, 100'100, 0.01, 0.09, 2));
  ASSERT_TRUE(next());
  ASSERT_TRUE(next());
  EXPECT_EQ(sink.count("dropped", log::Level::Warn), 0u);
  push(scan(206, 100'200, 0.01, 0.09, 5));
  push(scan(207, 100'300, 0.01, 0.09, 9));
  ASSERT_TRUE(next());
  ASSERT_TRUE(next());
  EXPECT_EQ(sink.count("Pointcloud preprocessing dropped 2 scan(s) to keep up with the input rate"), 1u);
  EXPECT_EQ(sink.count("Pointcloud preprocessing dropped 3 scan(s) to keep up with the input rate"), 1u);
}

// The scan's points come back deskewed; the pose is the state query's, else dead
// reckoning with a calibrated IMU, else the callback's orientation without position.
TEST_F(SyncWorkerTest, DeskewedPointsAndThePoseSources) {
  struct Case {
    const char* name;
    bool state_query;
    bool intrinsics_loaded;
    std::optional<core::Pose> pose;  // none: dead reckoning over the window's samples
  };
  const Case cases[] = {
      {"state query", true, false, pose(0.0, 1.0, 0.0, 0.0, 1.0, 2.0, 3.0)},
      {"callback orientation", false, false, pose(0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0)},
      {"dead reckoning", false, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stop();
    WorkerOptions o;
    o.state_query = c.state_query;
    o.intrinsics_loaded = c.intrinsics_loaded;
    start(o);
    push_imu_range(100'010, 100'100, 10);
    push(scan(1, 100'000, 0.01, 0.09));
    auto out = next();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->points[0].x, 101.0f);
    EXPECT_EQ(out->angular_velocity, (std::array<double, 3>{100'090.0, 0.0, 0.0}));
    const core::Pose& p = out->pose;
    const core::Pose e = c.pose.value_or(preintegrate_imu(out->imu, seconds_ms(100'000) + 0.01, 9.81));
    for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(p.rotation.xyzw()[i], e.rotation.xyzw()[i]);
    for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(p.translation[i], e.translation[i]);
  }
}

TEST_F(SyncWorkerTest, LidarOnlyHandsTheCallbackNoImuAndStampsTheScanEnd) {
  WorkerOptions o;
  o.lidar_only = true;
  start(o);
  ASSERT_TRUE(odom_->send(odom_at(100'050, 1)));
  push(scan(1, 100'000, 0.01, 0.09));
  auto out = next();
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->imu.empty());
  EXPECT_EQ(out->stamp, Stamp::from_seconds(seconds_ms(100'000) + 0.09));
  EXPECT_EQ(out->angular_velocity, (std::array<double, 3>{}));
  EXPECT_EQ(out->pose.translation.x(), 7.0);
  const auto all = calls();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].imu.empty());
  EXPECT_EQ(all[0].odometry.size(), 1u);
}

TEST_F(SyncWorkerTest, AFailureInTheCallbackEndsTheWorkerWithAnError) {
  log::CapturingSink sink(log::Level::Error);
  throw_in_callback_ = true;
  start();
  push_imu_range(100'010, 100'100, 10);
  push(scan(1, 100'000, 0.01, 0.09));
  EXPECT_TRUE(output_closed());
  EXPECT_EQ(sink.count("Closing sync worker after a failure: boom", log::Level::Error), 1u);
}

TEST(PreintegrateImu, RotationAndPositionFromPerSampleSteps) {
  constexpr double g = 9.81;
  auto sample = [](double t, core::Vec3 w, core::Vec3 a) {
    ImuMsg m;
    m.stamp = Stamp::from_seconds(t);
    m.angular_velocity = {w.x(), w.y(), w.z()};
    m.linear_acceleration = {a.x(), a.y(), a.z()};
    return m;
  };
  // A turn about z at rest: 0.5 rad/s for 1 s; the samples before the start are skipped.
  std::vector<ImuMsg> turn = {sample(9.0, {0, 0, 5}, {0, 0, 0})};
  for (int k = 0; k <= 100; ++k) turn.push_back(sample(10.0 + 0.01 * k, {0, 0, 0.5}, {0, 0, g}));
  const core::Pose r = preintegrate_imu(turn, 10.0, g);
  const core::Quaternion expected = core::quat_exp(core::Vec3(0.0, 0.0, 0.5));
  EXPECT_NEAR(r.rotation.z(), expected.z(), 1e-9);
  EXPECT_NEAR(r.rotation.w(), expected.w(), 1e-9);
  EXPECT_NEAR(r.translation.norm(), 0.0, 1e-12);

  // A constant push of 2 m/s^2 along x for 1 s without rotation: x = 1 m.
  std::vector<ImuMsg> push;
  for (int k = 1; k <= 100; ++k) push.push_back(sample(10.0 + 0.01 * k, {0, 0, 0}, {2, 0, g}));
  const core::Pose p = preintegrate_imu(push, 10.0, g);
  EXPECT_NEAR(p.translation.x(), 1.0, 1e-9);
  EXPECT_NEAR(p.translation.y(), 0.0, 1e-12);
  EXPECT_NEAR(p.translation.z(), 0.0, 1e-9);
}

}  // namespace
}  // namespace corvane::sync
