/*
 * Checks ingest_imu, which takes one IMU message through the time offset, the finite check, an
 * optional gyroscope calibration and an optional orientation filter to a bounded queue. It returns
 * the message only when it was queued; dropped samples and those used for calibration give an
 * empty result. The fixture puts the sending end into the ingest and keeps the receiving end, so a
 * test can drain the queue, fill it or close it. An ImuIngest carries its last stamp, filter state
 * and calibration from call to call, so the order of samples within a test matters.
 */
#include "corvane_sync/imu_ingest.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "corvane_core/log.h"
#include "corvane_core/log_debouncer.h"

namespace corvane::sync {
namespace {

const std::string kChain = std::string(CORVANE_TEST_DATA_DIR) + "/kalibr_imu_chain.yaml";
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Splits t with floor, so the nanoseconds stay non-negative even for a negative t: 10.5 becomes 10
// s and 500000000 ns. Orientation and covariances get distinct non-zero values, so a field that is
// lost or swapped on the way shows up in same().
ImuMsg sample(double t, Eigen::Vector3d w = Eigen::Vector3d::Zero(), Eigen::Vector3d a = {0.0, 0.0, 9.81}) {
  ImuMsg m;
  m.stamp.sec = static_cast<std::int32_t>(std::floor(t));
  m.stamp.nanosec = static_cast<std::uint32_t>(std::llround((t - std::floor(t)) * 1e9));
  m.angular_velocity = {w.x(), w.y(), w.z()};
  m.linear_acceleration = {a.x(), a.y(), a.z()};
  m.orientation = {0.1, 0.2, 0.3, 0.4};
  m.orientation_covariance[4] = 0.5;
  m.angular_velocity_covariance[8] = 0.25;
  m.linear_acceleration_covariance[0] = 0.125;
  m.frame_id = "imu";
  return m;
}

// Compares exactly and without a tolerance, since a sample that passes through untouched must keep
// its very bits of information.
bool same(const ImuMsg& a, const ImuMsg& b) {
  return a.frame_id == b.frame_id && a.orientation == b.orientation &&
         a.orientation_covariance == b.orientation_covariance && a.angular_velocity == b.angular_velocity &&
         a.angular_velocity_covariance == b.angular_velocity_covariance &&
         a.linear_acceleration == b.linear_acceleration &&
         a.linear_acceleration_covariance == b.linear_acceleration_covariance && a.stamp.sec == b.stamp.sec &&
         a.stamp.nanosec == b.stamp.nanosec;
}

class ImuIngestTest : public ::testing::Test {
 protected:
  // An interval of 0 lets every warning through, so tests can count one per dropped sample. The
  // setting outlives the test, which is why TearDown puts 1.0 back.
  void SetUp() override { core::set_warning_debounce(0.0); }
  void TearDown() override { core::set_warning_debounce(1.0); }

  // An ingest with a queue of the given capacity.
  ImuIngest with_queue(ImuIngest ingest, std::size_t capacity = 64) {
    auto [tx, rx] = Channel<ImuMsg>::bounded(capacity);
    // The ingest owns the sender and the fixture the receiver. A second call replaces receiver_,
    // so drain() reads the queue of the ingest made last.
    ingest.sender = std::move(tx);
    receiver_.emplace(std::move(rx));
    return ingest;
  }

  // Builds an ingest without a calibration file, so samples reach the filter uncorrected and no
  // gyroscope calibration is armed.
  ImuIngest plain(MadgwickSetting method = MadgwickSetting::Disable, double offset = 0.0) {
    core::ImuCalibrationSettings settings;
    settings.time_offset = offset;
    return with_queue(make_imu_ingest(settings, std::nullopt, method, 9.81));
  }

  std::vector<ImuMsg> drain() {
    // Reads until try_recv has nothing more to give, so an empty queue yields an empty list.
    std::vector<ImuMsg> out;
    while (auto m = receiver_->try_recv()) out.push_back(*m);
    return out;
  }

  // Optional because it exists only once a queue is made, and because a test closes the channel by
  // resetting it.
  std::optional<Receiver<ImuMsg>> receiver_;
};

TEST_F(ImuIngestTest, TimeOffsetFloorsSecondsAndNanoseconds) {
  struct Case {
    Stamp in;
    double offset;
    Stamp out;
  };
  // The offset is subtracted, so -0.75 moves 5 s to 5.75 s. 10.2 - 0.5 is slightly below 9.7 in
  // doubles, and flooring turns that into 699999999 ns. 0.25 - 0.5 = -0.25 floors to second -1
  // with 750000000 ns left over, which keeps the nanoseconds non-negative.
  const Case cases[] = {
      {{10, 500000000}, 0.0, {10, 500000000}},
      {{10, 123456789}, 0.0, {10, 123456789}},
      {{10, 500000000}, 0.25, {10, 250000000}},
      {{10, 200000000}, 0.5, {9, 699999999}},
      {{0, 250000000}, 0.5, {-1, 750000000}},
      {{5, 0}, -0.75, {5, 750000000}},
      {{2147483647, 0}, -10.0, {2147483647, 999999999}},  // saturates instead of overflowing
  };
  for (const auto& c : cases) {
    const Stamp s = apply_time_offset(c.in, c.offset);
    EXPECT_EQ(s.sec, c.out.sec) << c.in.sec << "." << c.in.nanosec << " - " << c.offset;
    EXPECT_EQ(s.nanosec, c.out.nanosec) << c.in.sec << "." << c.in.nanosec << " - " << c.offset;
  }

  ImuIngest ingest = plain(MadgwickSetting::Disable, 0.25);
  auto out = ingest_imu(ingest, sample(10.5));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stamp.sec, 10);
  EXPECT_EQ(out->stamp.nanosec, 250000000u);
  // The remembered stamp is the corrected one, 10.25, not the 10.5 of the message.
  EXPECT_EQ(*ingest.last_imu_stamp, 10.25);
}

TEST_F(ImuIngestTest, DisabledFilterQueuesTheSampleAsHandedIn) {
  ImuIngest ingest = plain();
  std::vector<ImuMsg> hooked;
  // The hook gets the same message as the queue and the caller, so the three copies can be
  // compared with the input.
  ingest.filtered_imu_hook = std::make_shared<FilteredImuHook>([&](const ImuMsg& m) { hooked.push_back(m); });
  const ImuMsg in = sample(3.0, {0.1, 0.2, 0.3}, {1.0, 2.0, 3.0});
  auto out = ingest_imu(ingest, in);
  ASSERT_TRUE(out);
  EXPECT_TRUE(same(*out, in));
  auto queued = drain();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_TRUE(same(queued[0], in));
  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_TRUE(same(hooked[0], in));
  // One sample must leave one timer entry that was started and stopped once.
  ASSERT_EQ(ingest.timers.entries().size(), 1u);
  EXPECT_EQ(ingest.timers.entries()[0].name, "imu_pre");
  EXPECT_EQ(ingest.timers.entries()[0].count, 1u);
  EXPECT_FALSE(ingest.timers.entries()[0].running);
}

TEST_F(ImuIngestTest, OrientationFilterWritesWxyzAndGravityFreeAcceleration) {
  struct Case {
    MadgwickSetting method;
    bool orientation;
    bool acceleration;
  };
  const Case cases[] = {
      {MadgwickSetting::CreateOrientationOnly, true, false},
      {MadgwickSetting::FilterAccelerationOnly, false, true},
      {MadgwickSetting::FilterAccelerationAndCreateOrientation, true, true},
  };
  for (const auto& c : cases) {
    ImuIngest ingest = plain(c.method);
    // A level, still accelerometer reads just gravity, so the filter should find no rotation and,
    // after removing gravity, almost no acceleration.
    const ImuMsg in = sample(100.0, {0.0, 0.0, 0.0}, {0.0, 0.0, 9.81});
    auto out = ingest_imu(ingest, in);
    ASSERT_TRUE(out);
    if (c.orientation) {
      // Level and still: the identity, w first (rescaled by the normalisation).
      EXPECT_EQ(out->orientation[0], static_cast<double>(1.0001187f));
      EXPECT_EQ(out->orientation[1], 0.0);
      EXPECT_EQ(out->orientation[3], 0.0);
    } else {
      // An output the setting does not ask for must keep the value handed in, even though the
      // filter runs.
      EXPECT_EQ(out->orientation, in.orientation);
    }
    if (c.acceleration) {
      EXPECT_LT(Eigen::Vector3d(out->linear_acceleration.data()).norm(), 0.01);
    } else {
      EXPECT_EQ(out->linear_acceleration, in.linear_acceleration);
    }
    // The rates stay raw in every mode; the filter reads them but does not write them back.
    EXPECT_EQ(out->angular_velocity, in.angular_velocity);
  }
}

// The first sample has no previous stamp and an out-of-order sample lies in the past:
// both integrate over nothing instead of over the whole stamp time or backwards.
TEST_F(ImuIngestTest, FirstAndOutOfOrderSamplesIntegrateOverZeroTime) {
  ImuIngest ingest = plain(MadgwickSetting::CreateOrientationOnly);
  const Eigen::Vector3d spin(0.0, 0.0, 1.0);  // rad/s
  auto first = ingest_imu(ingest, sample(1.7e9, spin));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->orientation[3], 0.0);      // no rotation at all
  // The ramped gain starts at 10 and falls with the time integrated, so it shows here whether a
  // step had any length.
  EXPECT_EQ(ingest.ahrs.ramped_gain, 10.0f);  // a 1.7e9 s step would have ended the ramp

  // At 1.7e9 s neighbouring doubles are about 2.4e-7 s apart. The steps of 0.5 and 0.25 are exact
  // at that size, so rounding of the stamp does not blur the test.
  auto second = ingest_imu(ingest, sample(1.7e9 + 0.5, spin));
  ASSERT_TRUE(second);
  // Normalises first, because the filter's output is not exactly of unit length and
  // angularDistance expects unit quaternions.
  auto q = [](const ImuMsg& m) {
    return Eigen::Quaterniond(m.orientation[0], m.orientation[1], m.orientation[2], m.orientation[3]).normalized();
  };
  const float ramp = ingest.ahrs.ramped_gain;
  EXPECT_LT(ramp, 10.0f);
  auto back = ingest_imu(ingest, sample(1.7e9 + 0.25, spin));
  ASSERT_TRUE(back);
  // The unchanged gain shows that the sample from the past was integrated over zero time: a real
  // step would have lowered it.
  EXPECT_EQ(ingest.ahrs.ramped_gain, ramp);
  EXPECT_LT(q(*second).angularDistance(q(*back)), 1e-3);  // only renormalised
}

TEST_F(ImuIngestTest, NonFiniteSamplesAreDroppedWithADebouncedWarning) {
  log::CapturingSink sink;
  ImuIngest ingest = plain(MadgwickSetting::FilterAccelerationAndCreateOrientation);
  ASSERT_TRUE(ingest_imu(ingest, sample(1.0)));
  // Copies the state after one good sample, so the checks below can tell whether a refused sample
  // touched the filter.
  const AhrsState before = ingest.ahrs;
  const Eigen::Vector3d bad[][2] = {
      {{kNan, 0, 0}, {0, 0, 9.81}},       {{0, kInf, 0}, {0, 0, 9.81}},  {{0, 0, 0}, {0, 0, -kInf}},
      {{0, 0, 0}, {kNan, 0, 9.81}},       {{0, 0, 1e300}, {0, 0, 9.81}},  // finite, but not as a 32-bit filter input
      {{0, 0, 0}, {1e300, 1e300, 1e300}},
  };
  double t = 1.0;
  for (const auto& [w, a] : bad) {
    // Each bad sample gets a later stamp, so it cannot be mistaken for one that is out of order.
    t += 0.01;
    EXPECT_FALSE(ingest_imu(ingest, sample(t, w, a))) << w.transpose() << " / " << a.transpose();
    EXPECT_EQ(ingest.ahrs.w, before.w);
    EXPECT_EQ(ingest.ahrs.ramped_gain, before.ramped_gain);
  }
  // Only the good sample from the start was queued.
  EXPECT_EQ(drain().size(), 1u);
  EXPECT_EQ(sink.count("Dropping IMU message: non-finite angular velocity or linear acceleration", log::Level::Warn),
            std::size(bad));

  core::set_warning_debounce(3600.0);  // now the repeats are held back
  sink.clear();
  // The interval is now an hour and the loop above has just warned, so these five drops stay
  // silent, but they are still drops.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(ingest_imu(ingest, sample(t, {kNan, 0, 0})));
  EXPECT_EQ(sink.count("non-finite"), 0u);

  auto good = ingest_imu(ingest, sample(t + 0.01));
  ASSERT_TRUE(good);
  // A single NaN taken into the filter state would persist in the orientations that follow; finite
  // values here show that none got in.
  for (double v : good->orientation) EXPECT_TRUE(std::isfinite(v));
}

TEST_F(ImuIngestTest, FullQueueDropsTheNewSampleAndClosedQueueDropsSilently) {
  log::CapturingSink sink;
  ImuIngest ingest = with_queue(make_imu_ingest({}, std::nullopt, MadgwickSetting::Disable, 9.81), 1);
  ASSERT_TRUE(ingest_imu(ingest, sample(1.0)));
  // With a capacity of 1 the first sample fills the queue, and the next call comes back empty with
  // a warning instead of waiting for room.
  EXPECT_FALSE(ingest_imu(ingest, sample(1.1)));
  EXPECT_EQ(sink.count("Dropping IMU message: IMU queue is full", log::Level::Warn), 1u);
  auto queued = drain();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].stamp.sec, 1);  // the older one stays

  // Destroying the receiver closes the channel. From then on a sample has nowhere to go, which is
  // normal at shutdown and must not be logged.
  receiver_.reset();
  sink.clear();
  EXPECT_FALSE(ingest_imu(ingest, sample(1.2)));
  EXPECT_TRUE(sink.records().empty());
  // The stamp advances even though the sample could not be delivered.
  EXPECT_EQ(*ingest.last_imu_stamp, 1.2);
}

TEST_F(ImuIngestTest, WithoutAQueueNothingIsReturnedButTheFilterAdvances) {
  core::ImuCalibrationSettings settings;
  ImuIngest ingest = make_imu_ingest(settings, std::nullopt, MadgwickSetting::CreateOrientationOnly, 9.81);
  // An acceleration of (0, 3, 9) is a tilt of about 18 degrees around x, so the filter has
  // something to correct over the ten samples.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(ingest_imu(ingest, sample(5.0 + 0.1 * i, {0, 0, 0}, {0, 3, 9})));
  // The expected value goes through sample() as well, so both sides carry the same rounding to
  // nanoseconds.
  EXPECT_EQ(*ingest.last_imu_stamp, sample(5.9).stamp.seconds());
  EXPECT_NE(ingest.ahrs.x, 0.0f);  // pulled towards the tilt
  EXPECT_LT(ingest.ahrs.ramped_gain, 10.0f);
}

TEST_F(ImuIngestTest, GyroscopeCalibrationSwallowsItsSamplesAndSetsTheBias) {
  auto intrinsics = load_kalibr_intrinsics(kChain);
  ASSERT_TRUE(intrinsics) << intrinsics.error().message;
  const core::KalibrImuCalibration file = intrinsics->calibration;
  core::ImuCalibrationSettings settings;
  settings.gyroscope = true;
  settings.samples = 100;

  // A still IMU whose gyroscope bias differs from the file's.
  const Eigen::Vector3d true_bias(0.01, -0.02, 0.004);
  const Eigen::Vector3d a_true(0.2, -0.3, 9.8);
  // Applies the file's sensor model forwards. The true rate is zero, so its scale and rotation
  // term vanishes, and the gyroscope reads just the effect of acceleration, A * a_true, plus its
  // bias.
  const Eigen::Vector3d a_raw = file.M_a * a_true + file.accelerometer_bias;
  const Eigen::Vector3d w_raw = file.A * a_true + true_bias;

  log::CapturingSink sink;
  ImuIngest ingest =
      with_queue(make_imu_ingest(settings, *intrinsics, MadgwickSetting::CreateOrientationOnly, 9.81), 1024);
  ASSERT_TRUE(ingest.gyro_calibration.armed);
  // The stamps run from 10.01 to 11.00, and the hundredth sample completes the calibration while
  // still being consumed itself.
  for (int i = 1; i <= 100; ++i) {
    EXPECT_FALSE(ingest_imu(ingest, sample(10.0 + 0.01 * i, w_raw, a_raw))) << "sample " << i;
    if (i == 50) {
      EXPECT_EQ(sink.count("Calibrating gyros - Do not move the IMU", log::Level::Info), 1u);
    }
  }
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(ingest.ahrs.initialising);
  EXPECT_EQ(ingest.ahrs.ramped_gain, 10.0f);  // the filter saw none of them
  // The stamp moves on during calibration, so the first filtered sample at 11.01 does not look
  // back to a time before it.
  EXPECT_EQ(*ingest.last_imu_stamp, sample(11.0).stamp.seconds());
  EXPECT_FALSE(ingest.gyro_calibration.armed);
  // All samples are equal, so their mean gives back the bias up to rounding, which allows the
  // tight bound.
  EXPECT_LT((ingest.intrinsics->model.b_g - true_bias).norm(), 1e-12);
  // The bias is stored in the model and in the calibration; both must change together or later
  // reads would disagree.
  EXPECT_EQ(ingest.intrinsics->calibration.gyroscope_bias, ingest.intrinsics->model.b_g);
  EXPECT_EQ(sink.count("Gyro calibration complete! (bias = [", log::Level::Info), 1u);
  // A consumed sample is timed like any other: the timer does not stay running.
  ASSERT_NE(ingest.timers.find("imu_pre"), nullptr);
  EXPECT_EQ(ingest.timers.find("imu_pre")->count, 100u);
  EXPECT_FALSE(ingest.timers.find("imu_pre")->running);

  auto first = ingest_imu(ingest, sample(11.01, w_raw, a_raw));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->angular_velocity, (std::array<double, 3>{w_raw.x(), w_raw.y(), w_raw.z()}));  // raw kept
  EXPECT_EQ(drain().size(), 1u);
  // Still one start message: the calibration did not begin again with the next sample.
  EXPECT_EQ(sink.count("Calibrating gyros"), 1u);
  // The filter is fed the corrected (bias-free) rate: a still IMU keeps its heading
  // after the start-up ramp (the file's own bias would turn it by about 0.4 degrees).
  for (int i = 2; i <= 500; ++i) {
    ASSERT_TRUE(ingest_imu(ingest, sample(11.0 + 0.01 * i, w_raw, a_raw)));
    drain();
  }
  ASSERT_FALSE(ingest.ahrs.initialising);
  // For a small turn around z, the quaternion's z is about half the angle in radians. 5e-4
  // therefore allows about 0.06 degrees, while a turn of 0.4 degrees would give about 0.0035.
  EXPECT_LT(std::abs(ingest.ahrs.z), 5e-4f);
}

TEST_F(ImuIngestTest, CalibrationNeedsAFileAndIgnoresNonFiniteSamples) {
  core::ImuCalibrationSettings settings;
  settings.gyroscope = true;
  settings.samples = 3;
  ImuIngest no_file = with_queue(make_imu_ingest(settings, std::nullopt, MadgwickSetting::Disable, 9.81));
  // Without a calibration file there is no model to correct samples with, so the request is
  // ignored and samples pass straight through.
  EXPECT_FALSE(no_file.gyro_calibration.armed);
  EXPECT_TRUE(ingest_imu(no_file, sample(1.0)));

  auto intrinsics = load_kalibr_intrinsics(kChain);
  ASSERT_TRUE(intrinsics);
  // A calibration over 0 samples could not form a mean, so it must not be armed even with a file.
  settings.samples = 0;
  EXPECT_FALSE(make_imu_ingest(settings, *intrinsics, MadgwickSetting::Disable, 9.81).gyro_calibration.armed);

  settings.samples = 3;
  ImuIngest ingest = with_queue(make_imu_ingest(settings, *intrinsics, MadgwickSetting::Disable, 9.81));
  // Of the four samples up to 1.3 s the NaN one is skipped, so the calibration is still armed
  // after 1.2 s and ends with the third finite sample.
  EXPECT_FALSE(ingest_imu(ingest, sample(1.0, {0.01, 0, 0})));
  EXPECT_FALSE(ingest_imu(ingest, sample(1.1, {kNan, 0, 0})));  // dropped, not counted
  EXPECT_FALSE(ingest_imu(ingest, sample(1.2, {0.01, 0, 0})));
  EXPECT_TRUE(ingest.gyro_calibration.armed);
  EXPECT_FALSE(ingest_imu(ingest, sample(1.3, {0.01, 0, 0})));
  EXPECT_FALSE(ingest.gyro_calibration.armed);
  // Had the NaN entered the mean, the bias and each later correction would be NaN as well.
  EXPECT_TRUE(ingest.intrinsics->model.b_g.allFinite());
  EXPECT_TRUE(ingest_imu(ingest, sample(1.4)));
}

}  // namespace
}  // namespace corvane::sync
