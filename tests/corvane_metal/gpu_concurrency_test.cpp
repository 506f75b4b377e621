// Streams on several threads at once: one compilation of the pipelines, and each thread's work
// on its own queue.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_metal/compute_pass.h"
#include "corvane_metal/pipelines.h"
#include "corvane_metal/radix_sort.h"
#include "corvane_metal/stream.h"

#include "emulation_scope.h"

namespace corvane::metal {
namespace {

// Sorts random pairs on the GPU and compares them with a CPU sort. Failures come back as false,
// which the caller counts, and the pipelines' address is handed out as soon as compilation
// succeeds.
bool sort_on_own_stream(std::uint32_t seed, const ComputePipelines** compiled) {
  auto stream = stream_new();
  if (!stream) return false;
  auto pipelines = compile_pipelines(stream->device());
  if (!pipelines) return false;
  *compiled = *pipelines;
  std::mt19937 random(seed);
  std::vector<std::uint32_t> keys(3000);
  // Only 97 distinct keys for 3000 elements, about 31 of each, so a sort that is not stable would
  // be noticed.
  for (auto& k : keys) k = static_cast<std::uint32_t>(random()) % 97;
  std::vector<std::uint32_t> values(keys.size());
  std::iota(values.begin(), values.end(), 0u);
  auto key_buffer = buffer_new(*stream, 4, keys.size());
  auto value_buffer = buffer_new(*stream, 4, keys.size());
  auto sorter = RadixSorter::create(*stream, keys.size());
  if (!key_buffer || !value_buffer || !sorter || !key_buffer->write_u32(keys) || !value_buffer->write_u32(values)) {
    return false;
  }
  auto pass = ComputePass::begin(*stream);
  if (!pass) return false;
  radix_sort_pairs(*pass, *key_buffer, *value_buffer, *sorter, keys.size(), 0);
  // The sorted values are read from the buffer below, so the pass has to be finished first.
  pass->finish();
  // The values start as the indices 0, 1, 2 and so on, so stably sorting the indices by key gives
  // exactly the order the GPU should leave in the value buffer.
  std::vector<std::uint32_t> order = values;
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
  const auto sorted = value_buffer->elements<std::uint32_t>();
  return std::equal(order.begin(), order.end(), sorted.begin());
}

TEST(GpuConcurrency, StreamsOnManyThreadsShareOneCompilation) {
  testing::EmulationScope emulation(EmulationOptions{.shuffled = true, .seed = 9});
  constexpr int kThreads = 6;
  // One slot per thread, so the pointers need no synchronisation beyond the joins.
  std::vector<const ComputePipelines*> compiled(kThreads, nullptr);
  std::atomic<int> correct{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      if (sort_on_own_stream(static_cast<std::uint32_t>(t), &compiled[t])) ++correct;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(correct.load(), kThreads);
  // Equal addresses show that all threads got the same compiled object. The count above rules out
  // that they agree merely by all being null.
  for (const ComputePipelines* p : compiled) EXPECT_EQ(p, compiled[0]);
}

}  // namespace
}  // namespace corvane::metal
