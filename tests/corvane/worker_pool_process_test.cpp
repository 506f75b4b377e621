// The process-wide worker-pool size through handle creation. The size lives as long as the
// process, so each sequence runs in a process of its own (a death-test child that re-runs this
// binary for the one test).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "corvane/handle.h"
#include "corvane_core/log.h"

namespace corvane {
namespace {

// TBB reports the limit in force for the whole process, the smallest among the live controls.
std::size_t pool_limit() { return tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism); }

// Creates and destroys one handle that names the size.
bool create_with(const std::string& threads) {
  // The process id and the size in the name keep test processes running side by side from
  // overwriting each other's file.
  const auto file =
      std::filesystem::temp_directory_path() / ("corvane_pool_" + std::to_string(::getpid()) + "_" + threads + ".cfg");
  // The temporary stream is closed at the end of this statement, so the text is on file before the
  // handle reads it.
  std::ofstream(file) << "parallelism.num_threads = " << threads << "\n";
  // The handle dies on return, so a limit seen afterwards has outlived it.
  auto handle = Handle::create(file.string());
  std::filesystem::remove(file);
  if (!handle) std::fprintf(stderr, "create failed: %s\n", handle.error().text().c_str());
  return handle.has_value();
}

// A failed gtest assertion in the child would not reach the parent, so a failed check ends the
// child with status 1, which ExitedWithCode(0) rejects.
#define CHILD_CHECK(condition)                                      \
  do {                                                              \
    if (!(condition)) {                                             \
      std::fprintf(stderr, "child check failed: %s\n", #condition); \
      std::_Exit(1);                                                \
    }                                                               \
  } while (0)

class WorkerPoolProcess : public testing::Test {
 protected:
  // In this style the child starts the binary afresh instead of only forking, so it inherits no
  // pool size from earlier tests.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(WorkerPoolProcess, TheFirstNumberWinsAndALaterOneIsWarnedAbout) {
  EXPECT_EXIT(
      {
        const log::CapturingSink logs(log::Level::Warn);
        CHILD_CHECK(create_with("4"));
        CHILD_CHECK(create_with("4"));
        CHILD_CHECK(logs.count("Worker thread pool") == 0);
        CHILD_CHECK(pool_limit() == 4);
        CHILD_CHECK(create_with("8"));
        CHILD_CHECK(
            logs.count("already configured with 4 threads; ignoring the request for 8 threads", log::Level::Warn) == 1);
        CHILD_CHECK(pool_limit() == 4);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// "all" sets no limit and does not count as the first number, so the 2 that follows still takes
// effect.
TEST_F(WorkerPoolProcess, AllLeavesThePoolToTheNextNumber) {
  EXPECT_EXIT(
      {
        const std::size_t unlimited = pool_limit();
        CHILD_CHECK(create_with("all"));
        CHILD_CHECK(pool_limit() == unlimited);
        CHILD_CHECK(create_with("2"));
        CHILD_CHECK(pool_limit() == 2);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane
