// The Metal device: each operation of the device layer is one Metal call, made inside an
// autorelease pool so that nothing piles up on long-lived threads. Built only on Apple
// platforms, with ARC.
#import <Foundation/Foundation.h>
#import <Metal/Metal.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corvane_metal/device.h"

namespace corvane::metal {
namespace {

NSString* to_ns_string(std::string_view text) {
  return [[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding];
}

std::string describe(NSError* error) {
  if (error == nil) return "unknown error";
  NSString* text = [error localizedDescription];
  const char* utf8 = text == nil ? nullptr : [text UTF8String];
  return utf8 == nullptr ? std::string("unknown error") : std::string(utf8);
}

class MetalDeviceBuffer final : public DeviceBuffer {
 public:
  explicit MetalDeviceBuffer(id<MTLBuffer> buffer) : buffer_(buffer) {}
  std::size_t length() const override { return [buffer_ length]; }
  void* contents() const override { return [buffer_ contents]; }
  id<MTLBuffer> handle() const { return buffer_; }

 private:
  id<MTLBuffer> buffer_;
};

class MetalPipeline final : public Pipeline {
 public:
  explicit MetalPipeline(id<MTLComputePipelineState> state) : state_(state) {}
  id<MTLComputePipelineState> handle() const { return state_; }

 private:
  id<MTLComputePipelineState> state_;
};

template <class T, class From>
const T& metal_object(const From& object) {
  const auto* typed = dynamic_cast<const T*>(&object);
  if (typed == nullptr) throw std::logic_error("object of another device");
  return *typed;
}

class MetalEncoder final : public ComputeEncoder {
 public:
  explicit MetalEncoder(id<MTLComputeCommandEncoder> encoder) : encoder_(encoder) {}

  void set_pipeline(const Pipeline& pipeline) override {
    @autoreleasepool {
      [encoder_ setComputePipelineState:metal_object<MetalPipeline>(pipeline).handle()];
    }
  }
  void set_buffer(const DeviceBuffer& buffer, std::uint32_t index) override {
    @autoreleasepool {
      [encoder_ setBuffer:metal_object<MetalDeviceBuffer>(buffer).handle() offset:0 atIndex:index];
    }
  }
  void set_bytes(const void* bytes, std::size_t length, std::uint32_t index) override {
    @autoreleasepool {
      [encoder_ setBytes:bytes length:length atIndex:index];
    }
  }
  void dispatch_threads(std::uint64_t threads, std::uint32_t threads_per_group) override {
    @autoreleasepool {
      [encoder_ dispatchThreads:MTLSizeMake(threads, 1, 1) threadsPerThreadgroup:MTLSizeMake(threads_per_group, 1, 1)];
    }
  }
  void dispatch_threadgroups(std::uint64_t groups, std::uint32_t threads_per_group) override {
    @autoreleasepool {
      [encoder_ dispatchThreadgroups:MTLSizeMake(groups, 1, 1)
               threadsPerThreadgroup:MTLSizeMake(threads_per_group, 1, 1)];
    }
  }
  void memory_barrier() override {
    @autoreleasepool {
      [encoder_ memoryBarrierWithScope:MTLBarrierScopeBuffers];
    }
  }
  void end_encoding() override {
    @autoreleasepool {
      [encoder_ endEncoding];
    }
  }

 private:
  id<MTLComputeCommandEncoder> encoder_;
};

class MetalCommandBuffer final : public CommandBuffer {
 public:
  explicit MetalCommandBuffer(id<MTLCommandBuffer> command) : command_(command) {}

  ComputeEncoder* compute_encoder() override {
    @autoreleasepool {
      if (encoder_) throw std::logic_error("one compute encoder per command buffer");
      id<MTLComputeCommandEncoder> encoder = [command_ computeCommandEncoder];
      if (encoder == nil) return nullptr;
      encoder_ = std::make_unique<MetalEncoder>(encoder);
      return encoder_.get();
    }
  }
  void commit() override {
    @autoreleasepool {
      [command_ commit];
    }
  }
  void wait_until_completed() override {
    @autoreleasepool {
      [command_ waitUntilCompleted];
    }
  }
  double gpu_start_time() const override { return [command_ GPUStartTime]; }
  double gpu_end_time() const override { return [command_ GPUEndTime]; }

 private:
  id<MTLCommandBuffer> command_;
  std::unique_ptr<MetalEncoder> encoder_;  // released before the command buffer
};

class MetalQueue final : public CommandQueue {
 public:
  explicit MetalQueue(id<MTLCommandQueue> queue) : queue_(queue) {}

  std::unique_ptr<CommandBuffer> command_buffer() override {
    @autoreleasepool {
      id<MTLCommandBuffer> command = [queue_ commandBuffer];
      if (command == nil) return nullptr;
      return std::make_unique<MetalCommandBuffer>(command);
    }
  }

 private:
  id<MTLCommandQueue> queue_;
};

class MetalLibrary final : public Library {
 public:
  MetalLibrary(id<MTLDevice> device, id<MTLLibrary> library) : device_(device), library_(library) {}

  core::Result<std::unique_ptr<Pipeline>> new_pipeline(std::string_view kernel_name) override {
    @autoreleasepool {
      id<MTLFunction> function = [library_ newFunctionWithName:to_ns_string(kernel_name)];
      if (function == nil) return core::fail("get_function({}) failed", kernel_name);
      NSError* error = nil;
      id<MTLComputePipelineState> state = [device_ newComputePipelineStateWithFunction:function error:&error];
      if (state == nil) return core::fail("pipeline for {} failed: {}", kernel_name, describe(error));
      return std::unique_ptr<Pipeline>(std::make_unique<MetalPipeline>(state));
    }
  }

 private:
  id<MTLDevice> device_;
  id<MTLLibrary> library_;
};

class MetalDevice final : public Device {
 public:
  explicit MetalDevice(id<MTLDevice> device) : device_(device) {}

  std::unique_ptr<CommandQueue> new_command_queue() override {
    @autoreleasepool {
      id<MTLCommandQueue> queue = [device_ newCommandQueue];
      if (queue == nil) return nullptr;
      return std::make_unique<MetalQueue>(queue);
    }
  }

  std::unique_ptr<DeviceBuffer> new_buffer(std::size_t length) override {
    @autoreleasepool {
      id<MTLBuffer> buffer = [device_ newBufferWithLength:length options:MTLResourceStorageModeShared];
      if (buffer == nil) return nullptr;
      return std::make_unique<MetalDeviceBuffer>(buffer);
    }
  }

  core::Result<std::unique_ptr<Library>> new_library(std::string_view source) override {
    @autoreleasepool {
      MTLCompileOptions* options = [MTLCompileOptions new];
#if __MAC_OS_X_VERSION_MAX_ALLOWED >= 150000
      if (@available(macOS 15.0, *)) {
        options.mathMode = MTLMathModeSafe;
      } else
#endif
      {
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
        options.fastMathEnabled = NO;
#pragma clang diagnostic pop
      }
      NSError* error = nil;
      id<MTLLibrary> library = [device_ newLibraryWithSource:to_ns_string(source) options:options error:&error];
      if (library == nil) return core::fail("Metal shader compilation failed: {}", describe(error));
      return std::unique_ptr<Library>(std::make_unique<MetalLibrary>(device_, library));
    }
  }

 private:
  id<MTLDevice> device_;
};

}  // namespace

std::shared_ptr<Device> metal_system_device() {
  @autoreleasepool {
    id<MTLDevice> device = MTLCreateSystemDefaultDevice();
    if (device == nil) return nullptr;
    return std::make_shared<MetalDevice>(device);
  }
}

}  // namespace corvane::metal
