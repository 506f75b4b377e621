/*
 * Applies the first non-zero thread request of the process as a oneTBB parallelism limit and
 * compares later requests with the size then recorded. A once flag decides which request runs the
 * setup, and a mutex guards the recorded size.
 */
#include "corvane/worker_pool.h"

#include <exception>

#include <tbb/global_control.h>

#include "corvane_core/log.h"

namespace corvane {

// The pool's limit lives until the process ends, as the pool does; reachable from here, so that it
// is not taken for a leak.
tbb::global_control* g_worker_pool_control = nullptr;

namespace {

constexpr const char* kTarget = "corvane";

core::Status tbb_pool_setup(std::uint64_t threads) {
  try {
    g_worker_pool_control =
        new tbb::global_control(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
  } catch (const std::exception& e) {
    return core::fail_message(e.what());
  }
  return {};
}

}  // namespace

void WorkerPoolSizing::request(std::uint64_t threads) {
  if (threads == 0) return;
  bool ran = false;
  // Concurrent callers block here until the setup has finished, so the read below sees its
  // outcome. A failed status still uses up the flag, so the setup is not tried again.
  std::call_once(once_, [&] {
    ran = true;
    auto status = setup_(threads);
    if (!status) {
      CORVANE_LOG_ERROR(kTarget, "Failed to configure the worker thread pool with {} threads: {}", threads,
                        status.error().message);
      return;
    }
    const std::lock_guard lock(mutex_);
    configured_ = threads;
  });
  const std::optional<std::uint64_t> current = configured();
  // After a first request for 4, another 4 returns silently and an 8 is warned about; `ran` keeps
  // a failed first request from being logged twice.
  if (ran || current == threads) return;
  if (current) {
    CORVANE_LOG_WARN(kTarget,
                     "Worker thread pool already configured with {} threads; ignoring the request for {} threads "
                     "(the first Handle wins)",
                     *current, threads);
  } else {
    CORVANE_LOG_WARN(kTarget,
                     "Worker thread pool could not be configured; ignoring the request for {} threads (the pool keeps "
                     "its default size)",
                     threads);
  }
}

std::optional<std::uint64_t> WorkerPoolSizing::configured() const {
  const std::lock_guard lock(mutex_);
  return configured_;
}

WorkerPoolSizing& process_worker_pool() {
  static WorkerPoolSizing pool(tbb_pool_setup);
  return pool;
}

}  // namespace corvane
