// What the emulated device hands a kernel: the bytes bound at each buffer index, and the
// table of kernels it can run, compiled from the shader text as C++.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::metal::emulation {

struct KernelArgs {
  static constexpr std::size_t kSlots = 31;
  std::string_view kernel;
  std::array<std::byte*, kSlots> data{};
  std::array<std::size_t, kSlots> size{};  // bytes

  template <class T>
  T* buffer(std::uint32_t index) const {
    check(index, 0);
    return reinterpret_cast<T*>(data[index]);
  }

  template <class T>
  const T& value(std::uint32_t index) const {
    check(index, sizeof(T));
    return *reinterpret_cast<const T*>(data[index]);
  }

 private:
  void check(std::uint32_t index, std::size_t bytes) const {
    if (index >= kSlots || data[index] == nullptr || size[index] < bytes) {
      throw std::logic_error(std::string(kernel) + ": nothing suitable bound at buffer " + std::to_string(index));
    }
  }
};

// One kernel, run either per thread of the grid or per threadgroup (the kernels with
// threadgroup barriers run their phases one after another over the group's threads, in
// `order`).
struct EmulatedKernel {
  std::string_view name;
  void (*per_thread)(const KernelArgs& args, std::uint32_t gid) = nullptr;
  void (*per_group)(const KernelArgs& args, std::uint32_t group, std::span<const std::uint32_t> order) = nullptr;
};

std::span<const EmulatedKernel> emulated_kernels();

}  // namespace corvane::metal::emulation
