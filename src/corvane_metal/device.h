// The device layer: a one-to-one image of the Metal operations the backend relies on.
//
// - A command queue runs its command buffers in commit order.
// - A buffer's contents stay at one host address for its life; host writes before commit and
//   device writes before completion are visible to the other side.
// - set_bytes copies the bytes when it is called.
// - dispatch_threads runs exactly the given number of threads (the last group partial);
//   dispatch_threadgroups runs whole groups.
// - memory_barrier makes buffer writes of earlier dispatches visible to later ones of the
//   same encoder.
// - commit does not wait; wait_until_completed does, and then the start and end times hold.
// Failures of the platform come back as null objects (or an error for compilation), never as
// a terminated thread.
//
// Two devices implement it: the Metal device (Apple platforms) and the emulated device, which
// runs the kernels on the CPU (tests, or opt-in through CORVANE_METAL_EMULATE).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "corvane_core/result.h"

namespace corvane::metal {

class DeviceBuffer {
 public:
  virtual ~DeviceBuffer() = default;
  virtual std::size_t length() const = 0;  // bytes
  virtual void* contents() const = 0;
};

class Pipeline {
 public:
  virtual ~Pipeline() = default;
};

class ComputeEncoder {
 public:
  virtual ~ComputeEncoder() = default;
  virtual void set_pipeline(const Pipeline& pipeline) = 0;
  virtual void set_buffer(const DeviceBuffer& buffer, std::uint32_t index) = 0;  // offset 0
  virtual void set_bytes(const void* bytes, std::size_t length, std::uint32_t index) = 0;
  virtual void dispatch_threads(std::uint64_t threads, std::uint32_t threads_per_group) = 0;
  virtual void dispatch_threadgroups(std::uint64_t groups, std::uint32_t threads_per_group) = 0;
  virtual void memory_barrier() = 0;  // buffer scope
  virtual void end_encoding() = 0;
};

class CommandBuffer {
 public:
  virtual ~CommandBuffer() = default;
  // The command buffer's one compute encoder; null when the platform gives none.
  virtual ComputeEncoder* compute_encoder() = 0;
  virtual void commit() = 0;
  virtual void wait_until_completed() = 0;
  virtual double gpu_start_time() const = 0;  // seconds
  virtual double gpu_end_time() const = 0;
};

class CommandQueue {
 public:
  virtual ~CommandQueue() = default;
  virtual std::unique_ptr<CommandBuffer> command_buffer() = 0;  // null on failure
};

class Library {
 public:
  virtual ~Library() = default;
  // Fails with "get_function({name}) failed" or "pipeline for {name} failed: {reason}".
  virtual core::Result<std::unique_ptr<Pipeline>> new_pipeline(std::string_view kernel_name) = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual std::unique_ptr<CommandQueue> new_command_queue() = 0;  // null on failure
  // Shared storage of exactly `length` bytes; null on failure.
  virtual std::unique_ptr<DeviceBuffer> new_buffer(std::size_t length) = 0;
  // Compiles shader source with the safe math mode; fails with "Metal shader compilation
  // failed: {compiler's error}".
  virtual core::Result<std::unique_ptr<Library>> new_library(std::string_view source) = 0;
};

// The device every stream uses: the emulated device when one is selected, else the system
// default Metal device; null when there is none.
std::shared_ptr<Device> system_default_device();

// Test hook: every later stream of the process uses this device (null: back to the platform's
// choice), and the process-wide GPU state is reset. Call it while no stream exists.
void use_device(std::shared_ptr<Device> device);

// The Metal device of this platform; null on platforms without Metal or without a device.
std::shared_ptr<Device> metal_system_device();

}  // namespace corvane::metal
