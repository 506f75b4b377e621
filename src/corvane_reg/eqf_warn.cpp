#include "corvane_reg/eqf_warn.h"

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace corvane::reg {

// Stand-in until the process-wide debouncer is available: one second per key.
bool eqf_should_warn(std::string_view key) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::chrono::steady_clock::time_point> last;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex);
  auto [it, inserted] = last.try_emplace(std::string(key), now);
  if (inserted) return true;
  if (now - it->second > std::chrono::seconds(1)) {
    it->second = now;
    return true;
  }
  return false;
}

}  // namespace corvane::reg
