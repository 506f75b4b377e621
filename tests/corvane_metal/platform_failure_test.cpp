// Failures of the platform come back as error values with the backend's messages; nothing
// ends the calling thread.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_metal/compute_pass.h"
#include "corvane_metal/emulated_device.h"
#include "corvane_metal/pipelines.h"
#include "corvane_metal/stream.h"

namespace corvane::metal {
namespace {

// The fixture owns one instance and each wrapper below keeps a pointer to it, so a flag set in the
// middle of a test also reaches queues and command buffers that already exist.
struct Faults {
  bool queue = false;
  bool buffer = false;
  bool command_buffer = false;
  bool encoder = false;
  bool library = false;
  // Counts requests to compile a library, failed ones included.
  int library_calls = 0;
};

// The emulated device with chosen operations failing as a platform may fail them.
class FaultyCommandBuffer final : public CommandBuffer {
 public:
  // Takes ownership of the wrapped command buffer but only points at the faults, which must
  // outlive it.
  FaultyCommandBuffer(std::unique_ptr<CommandBuffer> inner, Faults& faults)
      : inner_(std::move(inner)), faults_(&faults) {}
  // Encoder creation is the one operation that can fail here; the other methods forward unchanged.
  ComputeEncoder* compute_encoder() override { return faults_->encoder ? nullptr : inner_->compute_encoder(); }
  void commit() override { inner_->commit(); }
  void wait_until_completed() override { inner_->wait_until_completed(); }
  double gpu_start_time() const override { return inner_->gpu_start_time(); }
  double gpu_end_time() const override { return inner_->gpu_end_time(); }

 private:
  std::unique_ptr<CommandBuffer> inner_;
  Faults* faults_;
};

class FaultyQueue final : public CommandQueue {
 public:
  FaultyQueue(std::unique_ptr<CommandQueue> inner, Faults& faults) : inner_(std::move(inner)), faults_(&faults) {}
  std::unique_ptr<CommandBuffer> command_buffer() override {
    // The flag is read on each call, so a queue handed out while all was well starts to fail once
    // a test sets it.
    if (faults_->command_buffer) return nullptr;
    return std::make_unique<FaultyCommandBuffer>(inner_->command_buffer(), *faults_);
  }

 private:
  std::unique_ptr<CommandQueue> inner_;
  Faults* faults_;
};

class FaultyDevice final : public Device {
 public:
  // Wraps an emulated device with default options; calls without a fault set get its real
  // behaviour.
  explicit FaultyDevice(Faults& faults) : inner_(make_emulated_device({})), faults_(&faults) {}
  std::unique_ptr<CommandQueue> new_command_queue() override {
    if (faults_->queue) return nullptr;
    return std::make_unique<FaultyQueue>(inner_->new_command_queue(), *faults_);
  }
  std::unique_ptr<DeviceBuffer> new_buffer(std::size_t length) override {
    return faults_->buffer ? nullptr : inner_->new_buffer(length);
  }
  core::Result<std::unique_ptr<Library>> new_library(std::string_view source) override {
    // Counted before the fault is looked at, otherwise a failing compilation would leave no trace
    // in the counter.
    ++faults_->library_calls;
    if (faults_->library) return core::fail("Metal shader compilation failed: {}", "error: unknown type 'flaot'");
    return inner_->new_library(source);
  }

 private:
  std::shared_ptr<Device> inner_;
  Faults* faults_;
};

class PlatformFailure : public ::testing::Test {
 protected:
  void SetUp() override { use_device(std::make_shared<FaultyDevice>(faults_)); }
  // Runs before the fixture's members are destroyed, so the faulty device is deselected while
  // faults_ still exists.
  void TearDown() override { use_device(nullptr); }
  Faults faults_;
};

TEST_F(PlatformFailure, StreamAndBuffer) {
  faults_.queue = true;
  auto no_queue = stream_new();
  ASSERT_FALSE(no_queue);
  EXPECT_EQ(no_queue.error().message, "Failed to create command queue");

  // The same device is used again: a failed queue must not spoil the next stream_new.
  faults_.queue = false;
  auto stream = stream_new();
  ASSERT_TRUE(stream);
  faults_.buffer = true;
  auto no_buffer = buffer_new(*stream, 4, 10);
  ASSERT_FALSE(no_buffer);
  EXPECT_EQ(no_buffer.error().message, "Failed to create buffer");

  // The stream was made before this flag was set, so the failure has to come from the command
  // buffer that sync asks for, not from creating the stream.
  faults_.command_buffer = true;
  auto no_sync = stream->sync();
  ASSERT_FALSE(no_sync);
  EXPECT_EQ(no_sync.error().message, "Failed to create command buffer");
}

TEST_F(PlatformFailure, GpuOperation) {
  auto stream = stream_new();
  ASSERT_TRUE(stream);
  faults_.command_buffer = true;
  auto no_command = ComputePass::begin(*stream);
  ASSERT_FALSE(no_command);
  EXPECT_EQ(no_command.error().message, "cb");
  // Cleared first, because the encoder comes from the command buffer: with both faults set, "cb"
  // would hide "enc".
  faults_.command_buffer = false;
  faults_.encoder = true;
  auto no_encoder = ComputePass::begin(*stream);
  ASSERT_FALSE(no_encoder);
  EXPECT_EQ(no_encoder.error().message, "enc");
}

TEST_F(PlatformFailure, CompilationFailureIsKept) {
  faults_.library = true;
  auto stream = stream_new();
  // The stream is created although compilation is set to fail, so the error first shows when a
  // pass begins.
  ASSERT_TRUE(stream);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto pass = ComputePass::begin(*stream);
    ASSERT_FALSE(pass);
    EXPECT_EQ(pass.error().message, "Metal shader compilation failed: error: unknown type 'flaot'");
  }
  // Both attempts returned the full message, yet the device was asked once: the second answer is
  // the kept failure, not a new compilation.
  EXPECT_EQ(faults_.library_calls, 1);
}

}  // namespace
}  // namespace corvane::metal
