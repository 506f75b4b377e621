#include "corvane_sync/queue_length.h"

#include <thread>

#include <gtest/gtest.h>

#include "corvane_sync/channel.h"

namespace corvane::sync {
namespace {

TEST(QueueLength, ReleaseNeverGoesBelowZero) {
  QueueLength len;
  len.release();
  EXPECT_EQ(len.load(), 0u);
  EXPECT_EQ(len.add_before_offer(), 1u);
  EXPECT_EQ(len.add_before_offer(), 2u);
  len.release();
  len.release();
  len.release();
  EXPECT_EQ(len.load(), 0u);
}

// A consumer that takes clouds as fast as they come, and a producer that counts before each offer and takes the
// count back on a refusal: once everything is drained the count is back at zero.
TEST(QueueLengthConcurrency, CountReturnsToZeroAfterDrain) {
  auto [tx, rx] = Channel<int>::bounded(8);
  QueueLength len;
  std::thread consumer([&, rx = std::move(rx)]() mutable {
    while (rx.recv()) len.release();
  });
  for (int k = 0; k < 20000; ++k) {
    len.add_before_offer();
    if (!tx.try_send(k)) len.release();
  }
  { auto done = std::move(tx); }
  consumer.join();
  EXPECT_EQ(len.load(), 0u);
}

}  // namespace
}  // namespace corvane::sync
