// Bounded polling for tests that wait on another thread.
#pragma once

#include <chrono>
#include <thread>

namespace corvane::fixtures {

// Polls `done` every millisecond until it holds or `timeout` has passed; whether it held.
template <class Done>
bool wait_until(Done&& done, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace corvane::fixtures
