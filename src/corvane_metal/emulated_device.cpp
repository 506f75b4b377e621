/*
 * Implements the device interface on the CPU. An encoder records dispatches, each with a snapshot
 * of its bindings, into a command state shared by the command buffer and its queue; commit appends
 * that state to the queue's pending list, and the queue runs the list in order, at once or, when
 * deferred, on a wait or at its own destruction. Running a dispatch turns its bindings into raw
 * pointers and calls the kernel's C++ function per thread or per group. Calls must come in the
 * order encode, end_encoding, commit, wait; breaking it raises std::logic_error.
 */
#include "corvane_metal/emulated_device.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "corvane_metal/emulation/cas_hook.h"
#include "corvane_metal/emulation/kernel_args.h"

namespace corvane::metal {
namespace {

using emulation::EmulatedKernel;
using emulation::KernelArgs;

class EmulatedBuffer final : public DeviceBuffer {
 public:
  explicit EmulatedBuffer(std::size_t length) : storage_(new std::byte[length]), length_(length) {
    // The array is not initialized by new, and fresh memory often happens to be zero; the pattern
    // makes code that counts on zeroed buffers give visibly wrong results.
    std::memset(storage_.get(), 0xA5, length);
  }
  std::size_t length() const override { return length_; }
  void* contents() const override { return storage_.get(); }
  const std::shared_ptr<std::byte[]>& storage() const { return storage_; }

 private:
  std::shared_ptr<std::byte[]> storage_;  // shared with the command buffers that use it
  std::size_t length_;
};

class EmulatedPipeline final : public Pipeline {
 public:
  // Keeps a pointer and no copy, so the kernel must outlive the pipeline; entries of the static
  // kernel table do.
  explicit EmulatedPipeline(const EmulatedKernel& kernel) : kernel_(&kernel) {}
  const EmulatedKernel& kernel() const { return *kernel_; }

 private:
  const EmulatedKernel* kernel_;
};

// What is bound at one index: a buffer's storage or a copy of inline bytes.
struct Binding {
  std::shared_ptr<std::byte[]> storage;
  std::shared_ptr<std::vector<std::byte>> bytes;
  // Bytes at the bound address; 0 together with two null pointers means that nothing is bound at
  // this index.
  std::size_t size = 0;
};

struct Dispatch {
  const EmulatedKernel* kernel = nullptr;
  std::array<Binding, KernelArgs::kSlots> bindings;
  std::uint64_t count = 0;  // threads, or groups when grouped
  std::uint32_t threads_per_group = 0;
  bool grouped = false;
};

// Held by the command buffer and, after commit, by the queue's pending list, so committed work
// survives the destruction of its command buffer. `completed` stays false if a kernel throws.
struct CommandState {
  std::vector<Dispatch> dispatches;
  bool committed = false;
  bool completed = false;
  double start = 0.0;
  double end = 0.0;
};

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A queue: committed command buffers run in commit order.
class QueueState {
 public:
  explicit QueueState(const EmulationOptions& options) : options_(options), random_(options.seed) {}

  // Runs once the queue object and all command buffers made from it are gone, since each holds a
  // share of this state. Exceptions are swallowed because one leaving a destructor would end the
  // process.
  ~QueueState() {
    // Committed work runs even when nobody waits for it.
    try {
      run_until(nullptr);
    } catch (...) {
    }
  }

  void commit(const std::shared_ptr<CommandState>& command) {
    std::lock_guard lock(mutex_);
    command->committed = true;
    pending_.push_back(command);
    // Without deferral the kernels run inside commit, on the caller's thread and under the lock,
    // so an exception from a kernel comes out of commit.
    if (!options_.deferred) run_pending(command.get());
  }

  // Runs pending command buffers up to and including `last` (all of them for null).
  void run_until(const CommandState* last) {
    std::lock_guard lock(mutex_);
    run_pending(last);
  }

 private:
  // Expects the caller to hold mutex_. With A, B and C pending and `last` = B, it runs A and B and
  // leaves C. A `last` that is not in the list, like null, drains everything.
  void run_pending(const CommandState* last) {
    while (!pending_.empty()) {
      std::shared_ptr<CommandState> command = pending_.front();
      // Removed before it runs, so a command whose kernel throws is not tried again by the next
      // wait.
      pending_.pop_front();
      execute(*command);
      if (command.get() == last) return;
    }
  }

  void execute(CommandState& command) {
    command.start = now_seconds();
    // The generator reading this state works by shifts and xor and would stay at zero forever once
    // there; the + 1 gives seed 0 the start value 1. The state starts afresh for each command
    // buffer, which keeps the failures repeatable for a given seed.
    std::uint64_t cas_state = options_.seed * 0x9E3779B97F4A7C15ull + 1;
    ::metal::emulation::SpuriousCasScope scope(options_.spurious_cas_failures ? &cas_state : nullptr);
    for (const Dispatch& d : command.dispatches) run(d);
    command.end = now_seconds();
    command.completed = true;
  }

  // Ids 0 to n - 1, permuted when shuffled. The generator is a member and advances with each
  // shuffle, so successive dispatches get different orders while the whole sequence still follows
  // from the seed.
  std::vector<std::uint32_t> order(std::uint64_t n) {
    std::vector<std::uint32_t> ids(n);
    std::iota(ids.begin(), ids.end(), 0u);
    if (options_.shuffled) std::shuffle(ids.begin(), ids.end(), random_);
    return ids;
  }

  void run(const Dispatch& d) {
    KernelArgs args;
    args.kernel = d.kernel->name;
    for (std::size_t i = 0; i < d.bindings.size(); ++i) {
      const Binding& b = d.bindings[i];
      // An index without a binding becomes a null pointer of size 0.
      args.data[i] = b.storage ? b.storage.get() : (b.bytes ? b.bytes->data() : nullptr);
      args.size[i] = b.size;
    }
    if (d.kernel->per_group != nullptr) {
      // A kernel split into phases needs whole groups, which dispatch_threads does not promise.
      if (!d.grouped) throw std::logic_error(std::string(d.kernel->name) + " must be dispatched as threadgroups");
      // Drawn once per dispatch: the groups run in an order of their own, but share this order of
      // threads inside a group.
      const std::vector<std::uint32_t> threads = order(d.threads_per_group);
      for (std::uint32_t group : order(d.count)) d.kernel->per_group(args, group, threads);
      return;
    }
    // A per-thread kernel dispatched as groups runs over the flat grid: 4 groups of 256 give
    // thread ids 0 to 1023.
    const std::uint64_t n = d.grouped ? d.count * d.threads_per_group : d.count;
    if (n > UINT32_MAX) throw std::logic_error("emulated dispatch larger than the 32-bit grid");
    if (options_.shuffled) {
      for (std::uint32_t gid : order(n)) d.kernel->per_thread(args, gid);
    } else {
      // Counts directly instead of calling order, which would build a list of four bytes per
      // thread just to walk it in sequence. The 64-bit counter cannot wrap before reaching n.
      for (std::uint64_t gid = 0; gid < n; ++gid) d.kernel->per_thread(args, static_cast<std::uint32_t>(gid));
    }
  }

  EmulationOptions options_;
  std::mt19937_64 random_;
  std::mutex mutex_;
  std::deque<std::shared_ptr<CommandState>> pending_;
};

class EmulatedEncoder final : public ComputeEncoder {
 public:
  explicit EmulatedEncoder(CommandState& command) : command_(&command) {}

  void set_pipeline(const Pipeline& pipeline) override {
    // Pipelines come in through the abstract base, so the cast checks that this one was made by
    // the emulated device before its kernel is taken.
    const auto* p = dynamic_cast<const EmulatedPipeline*>(&pipeline);
    if (p == nullptr) throw std::logic_error("pipeline of another device");
    kernel_ = &p->kernel();
  }

  void set_buffer(const DeviceBuffer& buffer, std::uint32_t index) override {
    const auto* b = dynamic_cast<const EmulatedBuffer*>(&buffer);
    if (b == nullptr) throw std::logic_error("buffer of another device");
    // Shares the storage instead of pointing at the buffer object, so the caller may destroy the
    // buffer before a deferred command runs.
    at(index) = Binding{b->storage(), nullptr, b->length()};
  }

  void set_bytes(const void* bytes, std::size_t length, std::uint32_t index) override {
    const auto* first = static_cast<const std::byte*>(bytes);
    // The copy is made now because the caller's bytes, often a local variable, may be gone or
    // changed by the time the dispatch runs.
    at(index) = Binding{nullptr, std::make_shared<std::vector<std::byte>>(first, first + length), length};
  }

  void dispatch_threads(std::uint64_t threads, std::uint32_t threads_per_group) override {
    add(threads, threads_per_group, false);
  }

  void dispatch_threadgroups(std::uint64_t groups, std::uint32_t threads_per_group) override {
    add(groups, threads_per_group, true);
  }

  // Dispatches run one after another, so every write is visible to later ones.
  void memory_barrier() override { check_open(); }

  void end_encoding() override {
    check_open();
    ended_ = true;
  }

  bool ended() const { return ended_; }

 private:
  void check_open() const {
    if (ended_) throw std::logic_error("encoder used after end_encoding");
  }

  // Gives the slot for an index, after checking that the encoder is still open; set_buffer and
  // set_bytes both go through here.
  Binding& at(std::uint32_t index) {
    check_open();
    if (index >= bindings_.size()) throw std::logic_error("buffer index out of range");
    return bindings_[index];
  }

  void add(std::uint64_t count, std::uint32_t threads_per_group, bool grouped) {
    check_open();
    if (kernel_ == nullptr) throw std::logic_error("dispatch without a pipeline");
    if (threads_per_group == 0) throw std::logic_error("empty threadgroup");
    // Copies the whole binding table. Later set_buffer or set_bytes calls therefore affect later
    // dispatches alone, and a binding that is not replaced carries over to the next dispatch.
    command_->dispatches.push_back(Dispatch{kernel_, bindings_, count, threads_per_group, grouped});
  }

  CommandState* command_;
  const EmulatedKernel* kernel_ = nullptr;
  std::array<Binding, KernelArgs::kSlots> bindings_;
  bool ended_ = false;
};

class EmulatedCommandBuffer final : public CommandBuffer {
 public:
  explicit EmulatedCommandBuffer(std::shared_ptr<QueueState> queue)
      : queue_(std::move(queue)), command_(std::make_shared<CommandState>()) {}

  ComputeEncoder* compute_encoder() override {
    // The encoder is kept after end_encoding, so a second request fails even when the first
    // encoder has ended.
    if (encoder_) throw std::logic_error("one compute encoder per command buffer");
    encoder_ = std::make_unique<EmulatedEncoder>(*command_);
    return encoder_.get();
  }

  void commit() override {
    if (command_->committed) throw std::logic_error("command buffer committed twice");
    // A command buffer that never asked for an encoder may be committed; it has no dispatches and
    // just gets its times.
    if (encoder_ && !encoder_->ended()) throw std::logic_error("commit before end_encoding");
    queue_->commit(command_);
  }

  void wait_until_completed() override {
    if (!command_->committed) throw std::logic_error("wait on a command buffer that was not committed");
    // Commands committed earlier on the same queue run first. Without deferral the work was done
    // in commit, and nothing is left to do here.
    if (!command_->completed) queue_->run_until(command_.get());
  }

  double gpu_start_time() const override { return command_->start; }
  double gpu_end_time() const override { return command_->end; }

 private:
  std::shared_ptr<QueueState> queue_;
  std::shared_ptr<CommandState> command_;
  // Holds a raw pointer into *command_. Members are destroyed in reverse order of declaration, so
  // the encoder goes before the state it points to.
  std::unique_ptr<EmulatedEncoder> encoder_;
};

class EmulatedQueue final : public CommandQueue {
 public:
  explicit EmulatedQueue(const EmulationOptions& options) : state_(std::make_shared<QueueState>(options)) {}
  std::unique_ptr<CommandBuffer> command_buffer() override { return std::make_unique<EmulatedCommandBuffer>(state_); }

 private:
  std::shared_ptr<QueueState> state_;
};

class EmulatedLibrary final : public Library {
 public:
  explicit EmulatedLibrary(std::string source) : source_(std::move(source)) {}

  core::Result<std::unique_ptr<Pipeline>> new_pipeline(std::string_view kernel_name) override {
    // The source is not compiled, just searched for this exact spelling. For rle the text is
    // "kernel void rle(": the prefix keeps downsample_rle from matching, and the parenthesis keeps
    // out longer names that begin with rle.
    const std::string declaration = "kernel void " + std::string(kernel_name) + "(";
    if (source_.find(declaration) == std::string::npos) return core::fail("get_function({}) failed", kernel_name);
    for (const EmulatedKernel& k : emulation::emulated_kernels()) {
      if (k.name == kernel_name) return std::make_unique<EmulatedPipeline>(k);
    }
    // Reached when the shader text declares the kernel but the table of C++ kernels has no entry
    // for it, which happens when a new kernel is added to the text alone.
    return core::fail("pipeline for {} failed: {}", kernel_name, "the emulated device has no such kernel");
  }

 private:
  std::string source_;
};

class EmulatedDevice final : public Device {
 public:
  explicit EmulatedDevice(const EmulationOptions& options) : options_(options) {}

  std::unique_ptr<CommandQueue> new_command_queue() override {
    // Each queue gets its own order from the seed.
    EmulationOptions options = options_;
    // With a seed of 1 the first queue uses 1 and the second 2. The counter is atomic, so queues
    // created from several threads still get distinct seeds.
    options.seed += queues_++;
    return std::make_unique<EmulatedQueue>(options);
  }

  std::unique_ptr<DeviceBuffer> new_buffer(std::size_t length) override {
    return std::make_unique<EmulatedBuffer>(length);
  }

  core::Result<std::unique_ptr<Library>> new_library(std::string_view source) override {
    return std::make_unique<EmulatedLibrary>(std::string(source));
  }

 private:
  EmulationOptions options_;
  std::atomic<std::uint64_t> queues_{0};
};

}  // namespace

std::shared_ptr<Device> make_emulated_device(const EmulationOptions& options) {
  return std::make_shared<EmulatedDevice>(options);
}

void use_emulated_device(std::optional<EmulationOptions> options) {
  use_device(options ? make_emulated_device(*options) : nullptr);
}

}  // namespace corvane::metal
