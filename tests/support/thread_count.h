// The threads of this process, counted from /proc/self/task. A thread whose join has returned can
// still be listed for a moment while the kernel finishes its exit (longer on a loaded machine), so
// a count is taken once it has settled.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <dirent.h>
#include <thread>

#include "support/wait.h"

namespace corvane::fixtures {

inline std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
  }
  return n;
}

// The lowest count seen over `window`: the threads that stay, without those still exiting.
inline std::size_t steady_thread_count(std::chrono::milliseconds window = std::chrono::milliseconds(200)) {
  const auto end = std::chrono::steady_clock::now() + window;
  std::size_t lowest = thread_count();
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    lowest = std::min(lowest, thread_count());
  }
  return lowest;
}

// The count once it is `expected`, or what it is after `timeout`: a thread that was left running
// never leaves the list, so a wrong count still shows.
inline std::size_t thread_count_reaching(std::size_t expected,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  std::size_t n = 0;
  wait_until([&] { return (n = thread_count()) == expected; }, timeout);
  return n;
}

}  // namespace corvane::fixtures
