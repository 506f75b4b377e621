/*
 * Keeps finished threads in one process-wide, mutex-guarded list behind three free functions.
 * Joining empties the list first, then puts back the calling thread's own entry and those whose
 * join failed, for a later call.
 */
#include "corvane/finished_threads.h"

#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "corvane_core/log.h"

namespace corvane {
namespace {

class FinishedThreads {
 public:
  void hand_in(std::thread thread) {
    const std::lock_guard lock(mutex_);
    threads_.push_back(std::move(thread));
  }

  void join_all() {
    std::vector<std::thread> taken;
    {
      const std::lock_guard lock(mutex_);
      // Swapping out the list lets the joins run unlocked; hand_in below takes the same
      // non-recursive mutex and would deadlock otherwise.
      taken.swap(threads_);
    }
    for (std::thread& t : taken) {
      if (t.get_id() == std::this_thread::get_id()) {
        hand_in(std::move(t));  // still on its way out: the next caller joins it
        continue;
      }
      try {
        t.join();
      } catch (const std::exception& e) {
        CORVANE_LOG_ERROR("corvane", "Failed to join a finished processing thread: {}", e.what());
        // Destroying a still joinable std::thread would call std::terminate, so it goes back on
        // the list.
        hand_in(std::move(t));
      }
    }
  }

  std::size_t pending() {
    const std::lock_guard lock(mutex_);
    return threads_.size();
  }

  ~FinishedThreads() { join_all(); }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

FinishedThreads& finished_threads() {
  static FinishedThreads threads;
  return threads;
}

}  // namespace

void hand_in_finished_thread(std::thread thread) { finished_threads().hand_in(std::move(thread)); }

void join_finished_threads() { finished_threads().join_all(); }

std::size_t finished_threads_pending() { return finished_threads().pending(); }

}  // namespace corvane
