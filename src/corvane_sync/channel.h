// First-in-first-out channel between threads: bounded or unbounded, with copyable
// senders and one receiver. The channel closes when every sender is gone (the
// receiver drains what is queued, then sees Disconnected) or when the receiver is
// gone (every send fails and hands its value back; blocked senders wake up).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace corvane::sync {

enum class SendError { Full, Disconnected };
enum class RecvError { Empty, Timeout, Disconnected };

constexpr std::string_view to_string(SendError e) {
  return e == SendError::Full ? "sending on a full channel" : "sending on a closed channel";
}

constexpr std::string_view to_string(RecvError e) {
  switch (e) {
    case RecvError::Empty:
      return "receiving on an empty channel";
    case RecvError::Timeout:
      return "timed out waiting on channel";
    case RecvError::Disconnected:
      break;
  }
  return "receiving on a closed channel";
}

// A refused send: why, and the value that was not sent.
template <class T>
struct SendFailure {
  SendError error;
  T value;
};

template <class T>
using SendResult = tl::expected<void, SendFailure<T>>;

template <class T>
using RecvResult = tl::expected<T, RecvError>;

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
struct ChannelEnds {
  Sender<T> sender;
  Receiver<T> receiver;
};

// Shared state of one channel; reached only through its Sender and Receiver.
template <class T>
class Channel {
 public:
  // Capacity 0 is treated as 1.
  static ChannelEnds<T> bounded(std::size_t capacity) {
    return make(std::optional<std::size_t>(std::max<std::size_t>(capacity, 1)));
  }
  static ChannelEnds<T> unbounded() { return make(std::nullopt); }

  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

 private:
  friend class Sender<T>;
  friend class Receiver<T>;

  explicit Channel(std::optional<std::size_t> capacity) : capacity_(capacity) {}

  static ChannelEnds<T> make(std::optional<std::size_t> capacity) {
    std::shared_ptr<Channel> state(new Channel(capacity));
    return ChannelEnds<T>{Sender<T>(state), Receiver<T>(state)};
  }

  bool full() const { return capacity_ && items_.size() >= *capacity_; }

  SendResult<T> send(T value, bool wait) {
    std::unique_lock lock(mutex_);
    if (wait) {
      not_full_.wait(lock, [&] { return !receiver_alive_ || !full(); });
    }
    if (!receiver_alive_) {
      return tl::unexpected(SendFailure<T>{SendError::Disconnected, std::move(value)});
    }
    if (full()) {
      return tl::unexpected(SendFailure<T>{SendError::Full, std::move(value)});
    }
    items_.push_back(std::move(value));
    lock.unlock();
    not_empty_.notify_one();
    return {};
  }

  // Waits until `deadline` (nullopt: forever, or not at all when `wait` is false).
  RecvResult<T> recv(bool wait, std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return !items_.empty() || senders_ == 0; };
    if (wait) {
      if (deadline) {
        if (!not_empty_.wait_until(lock, *deadline, ready)) {
          return tl::unexpected(RecvError::Timeout);
        }
      } else {
        not_empty_.wait(lock, ready);
      }
    }
    if (items_.empty()) {
      return tl::unexpected(senders_ == 0 ? RecvError::Disconnected : RecvError::Empty);
    }
    T value = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    if (capacity_) {
      not_full_.notify_one();
    }
    return value;
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void drop_sender() {
    bool last = false;
    {
      std::lock_guard lock(mutex_);
      last = --senders_ == 0;
    }
    if (last) {
      not_empty_.notify_all();
    }
  }

  void drop_receiver() {
    std::deque<T> discarded;
    {
      std::lock_guard lock(mutex_);
      receiver_alive_ = false;
      discarded.swap(items_);
    }
    not_full_.notify_all();
    // `discarded` releases the undelivered items outside the lock.
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  const std::optional<std::size_t> capacity_;
  std::size_t senders_ = 1;
  bool receiver_alive_ = true;
};

// Sending end. Copies share the channel; it closes for the receiver when the last
// copy is destroyed. A moved-from sender is detached and every send fails.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (state_) state_->drop_sender();
  }

  // Waits while a bounded channel is full; fails only when the receiver is gone.
  SendResult<T> send(T value) { return dispatch(std::move(value), true); }
  // Never waits: fails with Full or Disconnected.
  SendResult<T> try_send(T value) { return dispatch(std::move(value), false); }

  // Number of queued items (exact at the moment of the call).
  std::size_t size() const { return state_ ? state_->size() : 0; }
  std::optional<std::size_t> capacity() const { return state_ ? state_->capacity_ : std::nullopt; }

 private:
  friend class Channel<T>;
  explicit Sender(std::shared_ptr<Channel<T>> state) : state_(std::move(state)) {}

  SendResult<T> dispatch(T value, bool wait) {
    if (!state_) return tl::unexpected(SendFailure<T>{SendError::Disconnected, std::move(value)});
    return state_->send(std::move(value), wait);
  }

  std::shared_ptr<Channel<T>> state_;
};

// Receiving end (move-only). Items queued before the last sender went are still
// delivered; only then does a receive report Disconnected.
template <class T>
class Receiver {
 public:
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    Receiver old(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  ~Receiver() {
    if (state_) state_->drop_receiver();
  }

  // Waits for an item; fails with Disconnected once the channel is closed and empty.
  RecvResult<T> recv() { return dispatch(true, std::nullopt); }
  // Never waits: fails with Empty or Disconnected.
  RecvResult<T> try_recv() { return dispatch(false, std::nullopt); }
  // Waits at most `timeout`: fails with Timeout or Disconnected. A timeout beyond the
  // clock's range waits like recv().
  template <class Rep, class Period>
  RecvResult<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    const auto room = Clock::time_point::max() - now;
    if (std::chrono::duration<double>(timeout) >= std::chrono::duration<double>(room)) {
      return dispatch(true, std::nullopt);
    }
    return dispatch(true, now + std::chrono::duration_cast<Clock::duration>(timeout));
  }

  std::size_t size() const { return state_ ? state_->size() : 0; }
  std::optional<std::size_t> capacity() const { return state_ ? state_->capacity_ : std::nullopt; }

 private:
  friend class Channel<T>;
  explicit Receiver(std::shared_ptr<Channel<T>> state) : state_(std::move(state)) {}

  RecvResult<T> dispatch(bool wait, std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!state_) return tl::unexpected(RecvError::Disconnected);
    return state_->recv(wait, deadline);
  }

  std::shared_ptr<Channel<T>> state_;
};

}  // namespace corvane::sync
