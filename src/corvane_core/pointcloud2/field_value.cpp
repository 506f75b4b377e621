/*
 * Converts one cloud field value in two steps: read_number() widens the source to an int64 or a
 * double, then convert_field_value() narrows that to the target type. Going through these two wide
 * types avoids a separate conversion for each pair of datatypes. Range checks come before the
 * narrowing casts, because an out-of-range cast from floating point to integer is undefined.
 */
#include "corvane_core/pointcloud2/field_value.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "corvane_core/pointcloud2/cloud_message.h"

namespace corvane::core {
namespace {

// Left undefined for other sizes, so load() with an unsupported type fails to compile.
template <std::size_t N>
struct UnsignedOf;
template <>
struct UnsignedOf<1> {
  using type = std::uint8_t;
};
template <>
struct UnsignedOf<2> {
  using type = std::uint16_t;
};
template <>
struct UnsignedOf<4> {
  using type = std::uint32_t;
};
template <>
struct UnsignedOf<8> {
  using type = std::uint64_t;
};

// One element of type T from possibly unaligned bytes in the given byte order.
template <class T>
T load(const std::uint8_t* src, bool big_endian) {
  using U = typename UnsignedOf<sizeof(T)>::type;
  U bits;
  std::memcpy(&bits, src, sizeof(U));
  // The swap is done on the integer bits, before they become a T. Big-endian bytes 3F 80 00 00
  // load as 0x0000803F on a little-endian host, swap to 0x3F800000 and become 1.0f. Single-byte
  // types match no branch.
  if (big_endian) {
    if constexpr (sizeof(U) == 2) bits = __builtin_bswap16(bits);
    if constexpr (sizeof(U) == 4) bits = __builtin_bswap32(bits);
    if constexpr (sizeof(U) == 8) bits = __builtin_bswap64(bits);
  }
  return std::bit_cast<T>(bits);
}

// A source value: every integer datatype fits an int64 exactly, every float datatype a double.
struct Number {
  // Tells which of the two members holds the value; the other is 0.
  bool integer;
  std::int64_t i;
  double f;
};

Number read_number(std::uint8_t source, const std::uint8_t* src, bool big_endian) {
  switch (source) {
    case point_field::kInt8:
      return {true, load<std::int8_t>(src, big_endian), 0.0};
    case point_field::kUint8:
      return {true, load<std::uint8_t>(src, big_endian), 0.0};
    case point_field::kInt16:
      return {true, load<std::int16_t>(src, big_endian), 0.0};
    case point_field::kUint16:
      return {true, load<std::uint16_t>(src, big_endian), 0.0};
    case point_field::kInt32:
      return {true, load<std::int32_t>(src, big_endian), 0.0};
    case point_field::kUint32:
      return {true, load<std::uint32_t>(src, big_endian), 0.0};
    case point_field::kFloat32:
      return {false, 0, static_cast<double>(load<float>(src, big_endian))};
    // Any code not listed above is read as eight bytes of FLOAT64, so the caller must pass a valid
    // datatype.
    default:
      return {false, 0, load<double>(src, big_endian)};
  }
}

// Copies bytes, so dst needs no particular alignment.
template <class T>
void store(unsigned char* dst, T value) {
  std::memcpy(dst, &value, sizeof(T));
}

}  // namespace

std::uint32_t saturate_to_u32(double v) {
  // 4294967295 is exact in a double, so the comparison below has no rounding error. Examples: -0.5
  // gives 0, 3.9 gives 3.
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
  if (!(v > 0.0)) return 0;  // NaN too
  if (v >= kMax) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

float saturate_to_f32(double v) {
  constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
  // Infinities and NaN skip the clamp and go through the cast unchanged in kind; a finite 1e39
  // becomes the largest float.
  if (std::isfinite(v) && std::fabs(v) > kMax) {
    return v > 0.0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
  }
  return static_cast<float>(v);
}

void convert_field_value(std::uint8_t source, std::uint8_t target, const std::uint8_t* src, bool big_endian,
                         unsigned char* dst) {
  const Number n = read_number(source, src, big_endian);
  switch (target) {
    case point_field::kUint32: {
      constexpr std::int64_t kMax = std::numeric_limits<std::uint32_t>::max();
      // Clamping happens in int64, so an INT32 of -5 gives 0 instead of wrapping to 4294967291.
      store(dst, n.integer ? static_cast<std::uint32_t>(n.i < 0 ? 0 : n.i > kMax ? kMax : n.i) : saturate_to_u32(n.f));
      break;
    }
    case point_field::kFloat32:
      // Integers above 2^24 may lose their low bits: 16777217 becomes 16777216.
      store(dst, n.integer ? static_cast<float>(n.i) : saturate_to_f32(n.f));
      break;
    // Any other target code also writes eight bytes, so dst must have room for them.
    default:
      store(dst, n.integer ? static_cast<double>(n.i) : n.f);
      break;
  }
}

}  // namespace corvane::core
