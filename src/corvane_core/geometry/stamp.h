// Sensor time stamps and their seconds.
#pragma once

#include <cstdint>

namespace corvane::core {

// Signed seconds and unsigned nanoseconds.
struct Stamp {
  std::int32_t sec = 0;
  std::uint32_t nanosec = 0;

  // Whole seconds by floor, nanoseconds by floor of the fraction; saturating, NaN gives zero.
  static Stamp from_seconds(double seconds);

  [[nodiscard]] double seconds() const { return static_cast<double>(sec) + static_cast<double>(nanosec) / 1e9; }
  bool operator==(const Stamp&) const = default;
};

}  // namespace corvane::core
