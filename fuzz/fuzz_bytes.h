// Reads a fuzz input front to back: fixed-size little-endian values, texts and the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace corvane::fuzz {

class Bytes {
 public:
  // Borrows the buffer without copying, so data must outlive this object.
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  template <class T>
  std::optional<T> take() {
    // at_ never passes size_, so the subtraction cannot wrap, whereas at_ plus a large length
    // could. A short input returns nullopt and consumes nothing.
    if (size_ - at_ < sizeof(T)) return std::nullopt;
    T value;
    // memcpy because data_ + at_ may be misaligned for T.
    std::memcpy(&value, data_ + at_, sizeof(T));
    at_ += sizeof(T);
    return value;
  }
  std::optional<std::string> take_text(std::size_t length) {
    if (size_ - at_ < length) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(data_ + at_), length);
    at_ += length;
    return text;
  }
  std::vector<std::uint8_t> rest() const { return {data_ + at_, data_ + size_}; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace corvane::fuzz
