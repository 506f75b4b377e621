#pragma once

// The process-wide worker pool is sized once: the first handle that names a number of threads
// sets it, later handles naming another number are warned and ignored, and 0 (`all`) leaves
// the pool at its default size. The size is recorded only when the setup succeeded, so a
// failed setup is not reported later as a configured size.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "corvane_core/result.h"

namespace corvane {

class WorkerPoolSizing {
 public:
  using Setup = std::function<core::Status(std::uint64_t threads)>;
  explicit WorkerPoolSizing(Setup setup) : setup_(std::move(setup)) {}

  // Logs an Error when the setup fails and a Warn when the pool was already sized otherwise.
  void request(std::uint64_t threads);
  std::optional<std::uint64_t> configured() const;

 private:
  Setup setup_;
  std::once_flag once_;
  mutable std::mutex mutex_;
  std::optional<std::uint64_t> configured_;
};

// The pool of this process, set up through oneTBB.
WorkerPoolSizing& process_worker_pool();

}  // namespace corvane
