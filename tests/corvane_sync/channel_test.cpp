/*
 * Exercises a queue with copyable senders and one receiver, first from a single thread and then
 * with producers running in parallel. Its contract is that a failed send returns the value with a
 * reason, that queued items outlive the senders, and that dropping the last sender or the receiver
 * disconnects the other side. Many tests therefore control lifetimes on purpose, moving the ends
 * out of the returned pair or holding them in std::optional so that one can be destroyed at a
 * chosen point. In the threaded tests, the main thread must give up its own sender before it
 * drains the queue, or recv would never report the end.
 */
#include "corvane_sync/channel.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::sync {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BoundedRefusesWhenFullAndHandsTheValueBack) {
  // A move-only element type makes losing a refused value visible: it could not be copied back, so
  // it must be handed back.
  auto [tx, rx] = Channel<std::unique_ptr<int>>::bounded(2);
  EXPECT_EQ(tx.capacity(), std::optional<std::size_t>(2));
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(2)));
  auto refused = tx.try_send(std::make_unique<int>(3));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error, SendError::Full);
  ASSERT_TRUE(refused.error().value);
  EXPECT_EQ(*refused.error().value, 3);
  EXPECT_EQ(tx.size(), 2u);
  EXPECT_EQ(rx.size(), 2u);

  // The first star opens the result, the second the unique_ptr.
  EXPECT_EQ(**rx.try_recv(), 1);  // the oldest stays, the new one was refused
  EXPECT_TRUE(tx.try_send(std::make_unique<int>(4)));
  EXPECT_EQ(**rx.recv(), 2);
  EXPECT_EQ(**rx.recv(), 4);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  EXPECT_EQ(rx.recv_for(1ms).error(), RecvError::Timeout);
  // A negative timeout counts as already expired and must not wait.
  EXPECT_EQ(rx.recv_for(-1s).error(), RecvError::Timeout);
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(5)));
  EXPECT_EQ(**rx.recv_for(std::chrono::hours::max()), 5);  // no clock overflow
}

TEST(Channel, UnboundedNeverRefuses) {
  auto [tx, rx] = Channel<int>::unbounded();
  EXPECT_FALSE(tx.capacity());
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.try_send(i));
  EXPECT_EQ(rx.size(), 10000u);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(*rx.try_recv(), i);
}

TEST(Channel, ZeroCapacityActsAsOne) {
  auto [tx, rx] = Channel<int>::bounded(0);
  EXPECT_TRUE(tx.try_send(1));
  // The first item fits and the second doesn't, so a capacity of zero still leaves one slot.
  EXPECT_EQ(tx.try_send(2).error().error, SendError::Full);
}

TEST(Channel, ClosesOnlyWhenEverySenderIsGoneAndDrainsFirst) {
  auto ends = Channel<int>::bounded(8);
  Receiver<int> rx = std::move(ends.receiver);
  // The optionals let reset() destroy one sender at a time while the receiver stays alive.
  std::optional<Sender<int>> first(std::move(ends.sender));
  std::optional<Sender<int>> copy(*first);
  ASSERT_TRUE(first->try_send(1));
  ASSERT_TRUE(copy->try_send(2));
  first.reset();
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);  // a copy still lives
  ASSERT_TRUE(copy->try_send(3));
  copy.reset();
  EXPECT_EQ(rx.recv().value(), 3);  // queued before the close: still delivered
  EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
  // The disconnect must be reported in place of a timeout, even though a wait of one second was
  // allowed.
  EXPECT_EQ(rx.recv_for(1s).error(), RecvError::Disconnected);
}

TEST(Channel, ReceiverGoneFailsEverySendAndReleasesQueuedItems) {
  auto item = std::make_shared<int>(7);
  auto ends = Channel<std::shared_ptr<int>>::bounded(2);
  Sender<std::shared_ptr<int>> tx = std::move(ends.sender);
  ASSERT_TRUE(tx.try_send(item));
  ASSERT_TRUE(tx.try_send(item));
  // One reference is held here and two by the queue. Dropping the receiver must bring this back to
  // one at once, although the sender still exists.
  EXPECT_EQ(item.use_count(), 3);
  { auto gone = std::move(ends.receiver); }
  EXPECT_EQ(item.use_count(), 1);
  EXPECT_EQ(tx.size(), 0u);
  // Runs the same checks on try_send and on the blocking send, which must return here and not wait
  // for space that can't appear.
  for (bool wait : {false, true}) {
    auto refused = wait ? tx.send(item) : tx.try_send(item);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error, SendError::Disconnected);
    EXPECT_EQ(refused.error().value, item);
  }
  EXPECT_EQ(to_string(SendError::Disconnected), "sending on a closed channel");
}

TEST(Channel, MovedFromEndsAreDetached) {
  auto ends = Channel<int>::bounded(1);
  Sender<int> tx = std::move(ends.sender);
  Receiver<int> rx = std::move(ends.receiver);
  EXPECT_EQ(ends.sender.try_send(1).error().error, SendError::Disconnected);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(ends.receiver.try_recv().error(), RecvError::Disconnected);       // NOLINT(bugprone-use-after-move)
  // The temporary pair's receiver dies with this statement, so other holds the sole sender of a
  // channel that is already cut off.
  Sender<int> other = Channel<int>::bounded(1).sender;
  other = tx;  // assignment drops the other channel's only sender, keeps this one open
  // Replaces tx by another sender of the same channel. Releasing the old handle must not close it,
  // as the send and receive below show.
  tx = Sender<int>(other);
  ASSERT_TRUE(tx.try_send(5));
  EXPECT_EQ(*rx.recv(), 5);
}

// Several producers through a small bounded channel: nothing lost or duplicated,
// each producer's order kept, the length never above the capacity, and the channel
// closes exactly when the last producer's sender is gone.
TEST(ChannelConcurrency, BlockingSendersDeliverEverythingInOrderPerSender) {
  constexpr int kSenders = 6;
  constexpr int kPerSender = 500;
  constexpr std::size_t kCapacity = 4;
  auto [tx, rx] = Channel<std::pair<int, int>>::bounded(kCapacity);
  std::vector<std::thread> producers;
  for (int s = 0; s < kSenders; ++s) {
    // Each thread's sender is copied here, on the main thread, so all copies exist before the
    // original is dropped. A copy dies with its thread's function, which is what finally closes
    // the channel.
    producers.emplace_back([s, sender = tx]() mutable {
      for (int i = 0; i < kPerSender; ++i) {
        // Leaving early would make the total fall short, so a failed send is caught by the final
        // count.
        if (!sender.send({s, i})) return;
      }
    });
  }
  { auto drop = std::move(tx); }  // only the producers' copies remain

  std::vector<int> next(kSenders, 0);
  int received = 0;
  std::size_t max_len = 0;
  for (;;) {
    // The length is read before taking an item, when the queue is at its fullest from this
    // thread's view.
    max_len = std::max(max_len, rx.size());
    auto item = rx.recv();
    if (!item) {
      EXPECT_EQ(item.error(), RecvError::Disconnected);
      break;
    }
    auto [s, i] = *item;
    // Each sender's numbers must arrive as 0, 1, 2 and so on; a lost, repeated or swapped item
    // breaks the match at once.
    ASSERT_EQ(i, next[s]) << "sender " << s;
    ++next[s];
    ++received;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(received, kSenders * kPerSender);
  // 3000 items pass through four slots, so producers have to wait for space, and waiting must not
  // let an extra item in.
  EXPECT_LE(max_len, kCapacity);
}

TEST(ChannelConcurrency, TrySendersNeverOverfillAndAccountForEveryOffer) {
  constexpr int kSenders = 4;
  constexpr int kOffers = 3000;
  constexpr std::size_t kCapacity = 8;
  auto [tx, rx] = Channel<int>::bounded(kCapacity);
  std::atomic<int> accepted{0};
  std::atomic<int> refused{0};
  std::atomic<bool> overfilled{false};
  std::vector<std::thread> producers;
  for (int s = 0; s < kSenders; ++s) {
    producers.emplace_back([&, sender = tx]() mutable {
      for (int i = 0; i < kOffers; ++i) {
        // The outcome is kept so that each offer is counted exactly once, as accepted or refused.
        auto r = sender.try_send(i);
        (r ? accepted : refused).fetch_add(1);
        // The receiver lives until the end of the test, so a full queue is the one permitted
        // reason for refusal.
        if (!r && r.error().error != SendError::Full) overfilled = true;
        if (sender.size() > kCapacity) overfilled = true;
      }
    });
  }
  { auto drop = std::move(tx); }
  int received = 0;
  while (rx.recv()) ++received;
  // A producer counts an item after sending it, so the receiver can run ahead of the counter. The
  // totals are final once the threads are joined.
  for (auto& t : producers) t.join();
  EXPECT_FALSE(overfilled);
  EXPECT_EQ(accepted + refused, kSenders * kOffers);
  EXPECT_EQ(received, accepted.load());
}

TEST(ChannelConcurrency, BlockedEndsWakeWhenTheOtherSideGoes) {
  {  // a sender blocked on a full channel fails once the receiver is dropped
    auto ends = Channel<int>::bounded(1);
    Sender<int> tx = std::move(ends.sender);
    std::optional<Receiver<int>> rx(std::move(ends.receiver));
    // Fills the single slot, so the thread's send has to wait.
    ASSERT_TRUE(tx.try_send(0));
    std::optional<SendError> outcome;
    std::thread blocked([&] {
      auto r = tx.send(1);
      if (!r) outcome = r.error().error;
    });
    // Gives the thread time to block. If it starts late, the send still meets a dropped receiver
    // and the expected outcome is the same, so the result does not hang on timing.
    std::this_thread::sleep_for(20ms);
    rx.reset();
    // The join also orders the thread's write to outcome before the read below; outcome itself has
    // no lock.
    blocked.join();
    EXPECT_EQ(outcome, SendError::Disconnected);
  }
  {  // a receiver blocked on an empty channel fails once the last sender is dropped
    auto ends = Channel<int>::unbounded();
    Receiver<int> rx = std::move(ends.receiver);
    std::optional<Sender<int>> tx(std::move(ends.sender));
    std::optional<RecvError> outcome;
    std::thread blocked([&] {
      auto r = rx.recv();
      if (!r) outcome = r.error();
    });
    std::this_thread::sleep_for(20ms);
    // No item was ever sent, so the waiting receiver can be released only by this disconnect.
    tx.reset();
    blocked.join();
    EXPECT_EQ(outcome, RecvError::Disconnected);
  }
}

}  // namespace
}  // namespace corvane::sync
