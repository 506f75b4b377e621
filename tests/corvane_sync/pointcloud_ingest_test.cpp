#include "corvane_sync/pointcloud_ingest.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_core/log.h"
#include "corvane_core/log_debouncer.h"
#include "corvane_sync/synchronizer.h"

namespace corvane::sync {
namespace {

constexpr const char* kStateKey = "pointcloud_preproc_queue_state_change";

CloudMessage cloud(std::uint32_t seq = 0) {
  CloudMessage c;
  c.header.seq = seq;
  c.header.frame_id = "lidar";
  return c;
}

std::vector<std::string> warnings(const log::CapturingSink& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.records()) {
    if (r.level == log::Level::Warn) out.push_back(r.message);
  }
  return out;
}

class PointCloudIngestTest : public ::testing::Test {
 protected:
  void SetUp() override { core::set_warning_debounce(0.0); }
  void TearDown() override { core::set_warning_debounce(1.0); }

  PointCloudIngest make(std::shared_ptr<CloudArrivalHook> hook = nullptr) {
    auto [tx, rx] = Channel<PointCloudInput>::bounded(kPointCloudQueueCapacity);
    receiver_.emplace(std::move(rx));
    return PointCloudIngest(std::move(tx), queue_len_, false, std::move(hook));
  }

  // What the preprocessing thread does when it takes a cloud.
  PointCloudInput take() {
    auto input = receiver_->try_recv();
    EXPECT_TRUE(input);
    queue_len_->release();
    return std::move(*input);
  }

  SharedQueueLength queue_len_ = std::make_shared<QueueLength>();
  std::optional<Receiver<PointCloudInput>> receiver_;
};

// With every warning let through: 7/8, 8/8, full once, then silence; back at 6 or less the
// stored state clears and the next crossing prints again.
TEST_F(PointCloudIngestTest, QueueStateWarnings) {
  log::CapturingSink sink(log::Level::Warn);
  PointCloudIngest ingest = make();
  const auto t = std::chrono::steady_clock::now();
  for (int k = 0; k < 10; ++k) ingest.enqueue(cloud(), t);
  const std::vector<std::string> expected = {"Pointcloud preprocessing queue is more than 75% full (7/8)",
                                             "Pointcloud preprocessing queue is more than 75% full (8/8)",
                                             "Dropping pointcloud: preprocessing queue is full (8/8)"};
  EXPECT_EQ(warnings(sink), expected);
  for (const auto& r : sink.records()) EXPECT_EQ(r.target, "corvane_sync");
  EXPECT_EQ(receiver_->size(), 8u);
  EXPECT_EQ(queue_len_->load(), 8u);

  // Two taken: the next offer counts 7 again, but the state was never back to normal.
  sink.clear();
  take();
  take();
  ingest.enqueue(cloud(), t);
  EXPECT_EQ(warnings(sink), std::vector<std::string>{"Pointcloud preprocessing queue is more than 75% full (7/8)"});

  // Down to 5: the offer finds 6 and clears the state; the crossing to 7 prints again.
  sink.clear();
  take();
  take();
  ingest.enqueue(cloud(), t);
  ingest.enqueue(cloud(), t);
  EXPECT_EQ(warnings(sink), std::vector<std::string>{"Pointcloud preprocessing queue is more than 75% full (7/8)"});
}

// A state change held back by the debouncer is not stored: the first later offer the
// debouncer lets through prints the state then current.
TEST_F(PointCloudIngestTest, AHeldBackStateIsPrintedByALaterOffer) {
  log::CapturingSink sink(log::Level::Warn);
  PointCloudIngest ingest = make();
  const auto t = std::chrono::steady_clock::now();
  for (int k = 0; k < 6; ++k) ingest.enqueue(cloud(), t);
  core::set_warning_debounce(3600.0);
  (void)core::should_warn(kStateKey);  // the key has passed within the interval now
  ingest.enqueue(cloud(), t);          // 7/8, held back
  ingest.enqueue(cloud(), t);          // 8/8, held back
  EXPECT_TRUE(warnings(sink).empty());
  core::set_warning_debounce(0.0);
  ingest.enqueue(cloud(), t);  // refused
  EXPECT_EQ(warnings(sink), std::vector<std::string>{"Dropping pointcloud: preprocessing queue is full (8/8)"});
}

// Every offer takes the next process-wide number, dropped or not, whichever synchronizer
// it goes through; the hook sees each cloud before it is numbered.
TEST_F(PointCloudIngestTest, ScanNumbersAcrossSynchronizersAndDrops) {
  std::vector<std::uint32_t> hooked;
  PointCloudIngest first = make(std::make_shared<CloudArrivalHook>(
      [&](const CloudMessage& c, std::chrono::steady_clock::time_point) { hooked.push_back(c.header.seq); }));
  auto [tx, rx] = Channel<PointCloudInput>::bounded(1);
  PointCloudIngest second(std::move(tx), std::make_shared<QueueLength>(), false, nullptr);
  const auto t = std::chrono::steady_clock::now();

  const std::uint64_t a = first.enqueue(cloud(1), t);
  const std::uint64_t b = second.enqueue(cloud(), t);
  const std::uint64_t c = second.enqueue(cloud(), t);  // dropped: the queue holds one
  const std::uint64_t d = first.enqueue(cloud(2), t);
  EXPECT_GE(a, 1u);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(c, a + 2);
  EXPECT_EQ(d, a + 3);
  EXPECT_EQ(hooked, (std::vector<std::uint32_t>{1, 2}));

  // Each endpoint's own sequence has no gaps from the other.
  auto one = take();
  auto two = take();
  EXPECT_EQ(one.scan_number, a);
  EXPECT_EQ(one.ingest_sequence, 1u);
  EXPECT_EQ(two.scan_number, d);
  EXPECT_EQ(two.ingest_sequence, 2u);
}

TEST_F(PointCloudIngestTest, ShuttingDownOrDisconnectedKeepsTheNumber) {
  log::CapturingSink sink;
  const auto t = std::chrono::steady_clock::now();
  PointCloudIngest ingest = make();
  receiver_.reset();  // the preprocessing thread is gone
  const std::uint64_t a = ingest.enqueue(cloud(), t);
  core::set_warning_debounce(3600.0);
  const std::uint64_t b = ingest.enqueue(cloud(), t);
  EXPECT_EQ(b, a + 1);
  // Debounced, since it would otherwise repeat with every cloud.
  EXPECT_EQ(sink.count("Error sending pointcloud: preprocessing pipeline is disconnected", log::Level::Error), 1u);
  EXPECT_EQ(queue_len_->load(), 0u);

  ingest.close();
  const std::uint64_t c = ingest.enqueue(cloud(), t);
  EXPECT_EQ(c, b + 1);
  EXPECT_EQ(sink.count("Pointcloud ignored: pre-processing pipeline is shutting down", log::Level::Debug), 1u);
}

TEST(OdometryIngest, FullQueueDropsTheNewMessageClosedQueueSaysSo) {
  log::CapturingSink sink;
  core::set_warning_debounce(3600.0);
  (void)core::should_warn("drop_odom_queue_full");
  auto [tx, rx] = Channel<OdometryMsg>::bounded(1);
  std::optional<Sender<OdometryMsg>> sender(std::move(tx));
  OdometryMsg first;
  first.linear_velocity = {1, 0, 0};
  OdometryMsg second;
  second.linear_velocity = {2, 0, 0};
  ingest_odometry(sender, false, first);
  ingest_odometry(sender, false, second);
  ingest_odometry(sender, false, second);
  EXPECT_EQ(sink.count("Dropping odometry message: odometry queue is full"), 0u);  // within the interval
  core::set_warning_debounce(0.0);
  ingest_odometry(sender, false, second);
  EXPECT_EQ(sink.count("Dropping odometry message: odometry queue is full", log::Level::Warn), 1u);
  ASSERT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx.try_recv()->linear_velocity[0], 1.0);

  { auto gone = std::move(rx); }
  ingest_odometry(sender, false, first);
  EXPECT_EQ(sink.count("Error while sending odom message to sync worker: disconnected", log::Level::Error), 1u);
  sender.reset();
  ingest_odometry(sender, false, first);
  EXPECT_EQ(sink.count("Odom ignored: sync worker is shutting down", log::Level::Debug), 1u);
  core::set_warning_debounce(1.0);
}

}  // namespace
}  // namespace corvane::sync
