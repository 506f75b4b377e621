/*
 * Creates streams and shared-memory buffers on the default device and copies host data into them.
 * Platform failures come back as error values, while wrong element sizes throw.
 */
#include "corvane_metal/stream.h"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace corvane::metal {

core::Status Stream::sync() {
  std::unique_ptr<CommandBuffer> command = queue_->command_buffer();
  if (!command) return core::fail("Failed to create command buffer");
  command->commit();
  command->wait_until_completed();
  return {};
}

core::Status Buffer::write_points(std::span<const core::Point> points) {
  return write(points.data(), sizeof(core::Point), points.size());
}

core::Status Buffer::write_u32(std::span<const std::uint32_t> values) {
  return write(values.data(), sizeof(std::uint32_t), values.size());
}

// Both checks come before the copy, so a rejected write leaves contents and length as they were.
core::Status Buffer::write(const void* source, std::size_t element_size, std::size_t count) {
  if (element_size != element_size_) throw std::logic_error("element size mismatch");
  if (count > capacity()) return core::fail("source ({}) larger than buffer capacity ({})", count, capacity());
  // The pointer of an empty span may be null, which memcpy does not accept even for zero bytes.
  if (count > 0) std::memcpy(contents(), source, count * element_size);
  len_ = count;
  return {};
}

bool metal_available() { return system_default_device() != nullptr; }

core::Result<Stream> stream_new() {
  std::shared_ptr<Device> device = system_default_device();
  if (!device) return core::fail("No Metal device found");
  std::unique_ptr<CommandQueue> queue = device->new_command_queue();
  if (!queue) return core::fail("Failed to create command queue");
  return Stream(std::move(device), std::move(queue));
}

core::Result<Buffer> buffer_new(const Stream& stream, std::size_t element_size, std::size_t count) {
  if (element_size == 0) throw std::logic_error("buffer of zero-sized elements");
  const std::size_t elements = count == 0 ? 1 : count;
  // Dividing keeps the test itself from overflowing: with 16-byte elements, a count above SIZE_MAX
  // / 16 is refused before the product below could wrap.
  if (elements > std::numeric_limits<std::size_t>::max() / element_size) return core::fail("Failed to create buffer");
  std::unique_ptr<DeviceBuffer> buffer = stream.device().new_buffer(elements * element_size);
  if (!buffer) return core::fail("Failed to create buffer");
  // The length is the requested count, so a request for 0 elements gives capacity 1 and length 0.
  return Buffer(std::move(buffer), element_size, count);
}

}  // namespace corvane::metal
