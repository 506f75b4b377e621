// What the shader text needs of the Metal Shading Language to compile as C++ for the emulated
// device: address-space qualifiers as macros, the vector types with Metal's sizes, the math
// functions with Metal's NaN rules, as_type and relaxed atomics.
//
// Include it only through shader_cxx.h, after every other header: the qualifier macros
// (`device`, `thread`, ...) would otherwise rewrite ordinary code.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "corvane_metal/emulation/cas_hook.h"

namespace metal {

using uint = unsigned int;
using ushort = unsigned short;
using uchar = unsigned char;
using ulong = std::uint64_t;

// Metal's three-component vectors take the space of four: 16 bytes, 16-byte aligned.
struct alignas(16) float3 {
  float x = 0.0f, y = 0.0f, z = 0.0f;
  float3() = default;
  explicit float3(float s) : x(s), y(s), z(s) {}
  float3(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}
};

// Three floats without padding: 12 bytes, 4-byte aligned.
struct packed_float3 {
  float x = 0.0f, y = 0.0f, z = 0.0f;
  packed_float3() = default;
  packed_float3(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}
  packed_float3(const float3& v) : x(v.x), y(v.y), z(v.z) {}
  operator float3() const { return float3(x, y, z); }
};

struct alignas(16) float4 {
  float x = 0.0f, y = 0.0f, z = 0.0f, w = 0.0f;
  float4() = default;
  float4(float x_, float y_, float z_, float w_) : x(x_), y(y_), z(z_), w(w_) {}
};

struct alignas(16) int3 {
  int x = 0, y = 0, z = 0;
  int3() = default;
  int3(int x_, int y_, int z_) : x(x_), y(y_), z(z_) {}
};

struct alignas(16) uint3 {
  uint x = 0, y = 0, z = 0;
  uint3() = default;
  uint3(uint x_, uint y_, uint z_) : x(x_), y(y_), z(z_) {}
};

static_assert(sizeof(float3) == 16 && sizeof(packed_float3) == 12 && sizeof(float4) == 16);
static_assert(sizeof(int3) == 16 && sizeof(uint3) == 16);

inline float3 operator+(float3 a, float3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline float3 operator-(float3 a, float3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline float3 operator*(float3 a, float3 b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
inline float3 operator/(float3 a, float3 b) { return {a.x / b.x, a.y / b.y, a.z / b.z}; }
inline float3 operator*(float3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
inline float3 operator*(float s, float3 a) { return {s * a.x, s * a.y, s * a.z}; }
inline float3 operator/(float3 a, float s) { return {a.x / s, a.y / s, a.z / s}; }
inline float3 operator-(float3 a) { return {-a.x, -a.y, -a.z}; }
inline float3& operator+=(float3& a, float3 b) { return a = a + b; }
inline float3& operator-=(float3& a, float3 b) { return a = a - b; }
inline float3& operator*=(float3& a, float s) { return a = a * s; }
inline float3& operator/=(float3& a, float s) { return a = a / s; }

inline int3 operator+(int3 a, int3 b) {
  // Wrapping, as on the GPU.
  return {static_cast<int>(static_cast<uint>(a.x) + static_cast<uint>(b.x)),
          static_cast<int>(static_cast<uint>(a.y) + static_cast<uint>(b.y)),
          static_cast<int>(static_cast<uint>(a.z) + static_cast<uint>(b.z))};
}

inline float dot(float3 a, float3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline float3 cross(float3 a, float3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline float length_squared(float3 a) { return dot(a, a); }

// Scalar math, float only, so that no double overload of the C library is ever chosen.
inline float sqrt(float x) { return std::sqrt(x); }
inline float exp(float x) { return std::exp(x); }
inline float log(float x) { return std::log(x); }
inline float acos(float x) { return std::acos(x); }
inline float cos(float x) { return std::cos(x); }
inline float sin(float x) { return std::sin(x); }
inline float floor(float x) { return std::floor(x); }
inline float ceil(float x) { return std::ceil(x); }
inline float fabs(float x) { return std::fabs(x); }
inline float abs(float x) { return std::fabs(x); }
inline bool isnan(float x) { return std::isnan(x); }
inline bool isinf(float x) { return std::isinf(x); }
inline bool isfinite(float x) { return std::isfinite(x); }
// Metal's min, max and clamp on floats return the other argument when one is NaN.
inline float min(float a, float b) { return std::fmin(a, b); }
inline float max(float a, float b) { return std::fmax(a, b); }
inline float clamp(float x, float lo, float hi) { return std::fmin(std::fmax(x, lo), hi); }
inline float fmin(float a, float b) { return std::fmin(a, b); }
inline float fmax(float a, float b) { return std::fmax(a, b); }
inline int min(int a, int b) { return b < a ? b : a; }
inline int max(int a, int b) { return a < b ? b : a; }
inline uint min(uint a, uint b) { return b < a ? b : a; }
inline uint max(uint a, uint b) { return a < b ? b : a; }

inline float length(float3 a) { return sqrt(dot(a, a)); }
inline float3 normalize(float3 a) { return a / sqrt(dot(a, a)); }

template <class To, class From>
To as_type(From from) {
  static_assert(sizeof(To) == sizeof(From));
  return std::bit_cast<To>(from);
}

// Relaxed atomics, the only order the kernels use.
enum memory_order { memory_order_relaxed };

struct atomic_int {
  int value;
};
struct atomic_uint {
  uint value;
};
static_assert(sizeof(atomic_int) == 4 && sizeof(atomic_uint) == 4);

}  // namespace metal

namespace metal::emulation {

// The word under a Metal atomic; the compiler's atomic builtins act on it.
template <class A>
auto* atomic_slot(A* a) {
  return const_cast<std::remove_const_t<decltype(a->value)>*>(&a->value);
}

}  // namespace metal::emulation

namespace metal {

template <class A>
auto atomic_load_explicit(A* a, memory_order) {
  return __atomic_load_n(emulation::atomic_slot(a), __ATOMIC_RELAXED);
}

template <class A, class T>
void atomic_store_explicit(A* a, T value, memory_order) {
  __atomic_store_n(emulation::atomic_slot(a), value, __ATOMIC_RELAXED);
}

// Wrapping, as on the GPU.
template <class A, class T>
auto atomic_fetch_add_explicit(A* a, T operand, memory_order) {
  return __atomic_fetch_add(emulation::atomic_slot(a), operand, __ATOMIC_RELAXED);
}

template <class A, class T>
auto atomic_exchange_explicit(A* a, T value, memory_order) {
  return __atomic_exchange_n(emulation::atomic_slot(a), value, __ATOMIC_RELAXED);
}

template <class A, class T>
bool atomic_compare_exchange_weak_explicit(A* a, T* expected, T desired, memory_order, memory_order) {
  if (emulation::spurious_cas_failure()) {
    *expected = __atomic_load_n(emulation::atomic_slot(a), __ATOMIC_RELAXED);
    return false;
  }
  return __atomic_compare_exchange_n(emulation::atomic_slot(a), expected, desired, false, __ATOMIC_RELAXED,
                                     __ATOMIC_RELAXED);
}

}  // namespace metal

// Address spaces have no meaning on the CPU; `constant` data is read-only.
#define kernel inline
#define device
#define constant const
#define thread
#define threadgroup
