#pragma once

// Creation with the seams the tests use: the configuration fetch's time limit and a hook run
// just before the processing thread starts (a test makes it throw to see a failed start
// release everything).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "corvane/handle.h"

namespace corvane {

struct CreateSeams {
  std::chrono::milliseconds fetch_limit{30'000};
  std::function<void()> before_thread_start;
};

HandleResult<std::unique_ptr<Handle>> create_handle(std::optional<std::string_view> source,
                                                    bool use_configured_lidar_vendor, const CreateSeams& seams);

// Teardowns begun inside a callback that have finished on their processing thread (a count
// for the whole process). Read with acquire ordering: everything the ended teardown did, the
// joins of the synchronizer's threads included, happens before the read that sees it.
std::uint64_t finished_callback_teardowns();

// Results waiting in the odometry channel.
std::size_t pending_results(const Handle& handle);

}  // namespace corvane
