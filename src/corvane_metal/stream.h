// Streams (a device with one command queue) and buffers in memory shared with the host.
//
// Every failure of the platform is an error value ("No Metal device found", "Failed to
// create command queue", ...): a caller that cannot get a stream goes on without the GPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "corvane_core/geometry/point.h"
#include "corvane_core/result.h"
#include "corvane_metal/device.h"

namespace corvane::metal {

// The system default device and a command queue on it; used by one thread at a time.
class Stream {
 public:
  Stream(std::shared_ptr<Device> device, std::unique_ptr<CommandQueue> queue)
      : device_(std::move(device)), queue_(std::move(queue)) {}

  Device& device() const { return *device_; }
  CommandQueue& queue() const { return *queue_; }

  // Commits an empty command buffer and waits for it: every command buffer committed earlier
  // on this stream has completed when it returns.
  core::Status sync();

 private:
  std::shared_ptr<Device> device_;
  std::unique_ptr<CommandQueue> queue_;
};

// A device buffer of whole elements. len() counts the valid elements: the requested count
// at creation, the count of the latest write, or what the owner sets.
class Buffer {
 public:
  Buffer(std::unique_ptr<DeviceBuffer> buffer, std::size_t element_size, std::size_t len)
      : buffer_(std::move(buffer)), element_size_(element_size), len_(len) {}

  std::size_t element_size() const { return element_size_; }
  std::size_t capacity() const { return buffer_->length() / element_size_; }
  std::size_t len() const { return len_; }
  void set_len(std::size_t len) { len_ = len; }

  const DeviceBuffer& device_buffer() const { return *buffer_; }
  void* contents() const { return buffer_->contents(); }
  template <class T>
  std::span<T> elements() const {
    return {static_cast<T*>(contents()), capacity()};
  }

  // Copies the elements to the start of the buffer and sets len to their count. A wrong
  // element size is a programming error; more elements than the capacity fail with
  // "source (n) larger than buffer capacity (c)".
  core::Status write_points(std::span<const core::Point> points);
  core::Status write_u32(std::span<const std::uint32_t> values);

 private:
  core::Status write(const void* source, std::size_t element_size, std::size_t count);

  std::unique_ptr<DeviceBuffer> buffer_;
  std::size_t element_size_;
  std::size_t len_;
};

// Whether the system has a device (the emulated one when it is selected).
bool metal_available();

core::Result<Stream> stream_new();

// A buffer of `count` elements on the stream's device, len = count. Its contents are
// unspecified. A buffer of no elements still holds one (with len 0).
core::Result<Buffer> buffer_new(const Stream& stream, std::size_t element_size, std::size_t count);

}  // namespace corvane::metal
