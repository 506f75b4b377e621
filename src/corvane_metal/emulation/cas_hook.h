// The emulated device's switch for spurious failures of weak compare-exchange, read by the
// shader atomics compiled as C++.
#pragma once

#include <cstdint>

namespace metal::emulation {

// A xorshift state while a dispatch asks for spurious failures, else null.
inline thread_local std::uint64_t* spurious_cas_state = nullptr;

// One failure in four while switched on.
inline bool spurious_cas_failure() {
  if (spurious_cas_state == nullptr) return false;
  std::uint64_t& s = *spurious_cas_state;
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return (s & 3u) == 0;
}

class SpuriousCasScope {
 public:
  explicit SpuriousCasScope(std::uint64_t* state) : previous_(spurious_cas_state) { spurious_cas_state = state; }
  ~SpuriousCasScope() { spurious_cas_state = previous_; }
  SpuriousCasScope(const SpuriousCasScope&) = delete;
  SpuriousCasScope& operator=(const SpuriousCasScope&) = delete;

 private:
  std::uint64_t* previous_;
};

}  // namespace metal::emulation
