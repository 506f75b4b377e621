#pragma once

// The odometry callback of one handle, shared by the handle and its processing thread. The
// thread takes its own reference under the lock and calls it with no lock held; a replace or
// clear from another thread waits until that call has returned, so that the host knows when it
// may release what the old callback used. The slot also carries the handle's state when the
// handle is destroyed from inside its own callback: the processing thread then finishes the
// teardown once the callback has returned.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "corvane/handle.h"

namespace corvane {

class CallbackSlot {
 public:
  // Runs `under_lock` (the drain of pending results), then stores `callable` (empty clears).
  // With `wait_for_call`, returns only once no call of the previous callable is in progress.
  template <class F>
  void install(std::shared_ptr<OdometryCallable> callable, bool wait_for_call, F&& under_lock) {
    std::shared_ptr<OdometryCallable> previous;
    std::unique_lock lock(mutex_);
    under_lock();
    previous = std::exchange(callable_, std::move(callable));
    if (wait_for_call) idle_.wait(lock, [&] { return !calling_; });
    lock.unlock();
    // `previous` goes here, outside the lock: the last reference may own user data.
  }

  bool installed() const {
    const std::lock_guard lock(mutex_);
    return callable_ != nullptr;
  }

  // Processing thread: the callable to call now (marked as in progress), or nothing.
  std::shared_ptr<OdometryCallable> begin_call() {
    const std::lock_guard lock(mutex_);
    if (callable_) calling_ = true;
    return callable_;
  }

  void end_call() {
    {
      const std::lock_guard lock(mutex_);
      calling_ = false;
    }
    idle_.notify_all();
  }

  // The handle's state, handed over by a destroy from inside the callback.
  void hand_over(std::shared_ptr<void> state) {
    const std::lock_guard lock(mutex_);
    handed_over_ = std::move(state);
  }
  bool handed_over() const {
    const std::lock_guard lock(mutex_);
    return handed_over_ != nullptr;
  }
  std::shared_ptr<void> take_handed_over() {
    const std::lock_guard lock(mutex_);
    return std::exchange(handed_over_, nullptr);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::shared_ptr<OdometryCallable> callable_;
  bool calling_ = false;
  std::shared_ptr<void> handed_over_;
};

}  // namespace corvane
