/*
 * Tests the host side of the Metal layer, from environment flags and quaternion conversion to
 * buffers, shader text, pipelines and compute passes. Tests that need a working stream create an
 * EmulationScope first and then open the stream, which supplies the device for buffers, pipelines
 * and passes. A pass selects a kernel, binds its arguments and dispatches; it then either finishes
 * in one call or is committed and waited for separately. The kernel `radix_zero_hist` serves as
 * the probe, because its effect is easy to read back from a buffer.
 */
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_metal/compute_pass.h"
#include "corvane_metal/emulated_device.h"
#include "corvane_metal/env_flag.h"
#include "corvane_metal/gpu_quaternion.h"
#include "corvane_metal/pipelines.h"
#include "corvane_metal/shader_source.h"
#include "corvane_metal/stream.h"

#include "emulation_scope.h"

namespace corvane::metal {
namespace {

using testing::EmulationScope;

TEST(EnvFlag, TruthTable) {
  // Surrounding white space, including the Unicode spaces, and letter case are ignored, but what
  // remains must match a whole word: `tru e` and `yes!` fail. The last rows hold non-ASCII or
  // malformed UTF-8 bytes, which must give false. One literal is split in two because a hex escape
  // would otherwise take the following 1 as another digit.
  const std::vector<std::pair<std::string, bool>> cases = {{"1", true},
                                                           {"on", true},
                                                           {"yes", true},
                                                           {"true", true},
                                                           {" TRUE \t", true},
                                                           {"Yes", true},
                                                           {"\u00a0on\u3000", true},
                                                           {"\n1\r", true},
                                                           {"2", false},
                                                           {"", false},
                                                           {"  ", false},
                                                           {"0", false},
                                                           {"off", false},
                                                           {"tru e", false},
                                                           {"yes!", false},
                                                           {"\xff"
                                                            "1",
                                                            false},
                                                           {"1\xc0", false},
                                                           {"\xc3\xa9", false},
                                                           {"\xe2\x80", false}};
  for (const auto& [value, expected] : cases) EXPECT_EQ(flag_value_is_true(value), expected) << '"' << value << '"';
}

TEST(EnvFlag, ReadsTheEnvironment) {
  const std::string name = "CORVANE_METAL_TEST_FLAG";
  // Clears any value inherited from the shell, so the first check really sees an unset variable.
  // The call at the end keeps the flag from leaking into later tests of the same process.
  unsetenv(name.c_str());
  EXPECT_FALSE(env_flag(name));
  setenv(name.c_str(), " TRUE ", 1);
  EXPECT_TRUE(env_flag(name));
  setenv(name.c_str(), "2", 1);
  EXPECT_FALSE(env_flag(name));
  unsetenv(name.c_str());
}

TEST(GpuQuaternion, NormalisesInDoubleThenRoundsToFloat) {
  auto q = to_gpu_quaternion(core::Quaternion::from_wxyz(2.0, 0.0, 0.0, 0.0));
  ASSERT_TRUE(q);
  // The factory takes w first while the GPU layout stores it last, so the identity rotation ends
  // in 1.
  EXPECT_EQ(q->xyzw(), Eigen::Vector4f(0.0f, 0.0f, 0.0f, 1.0f));

  const double w = 0.3, x = -0.5, y = 0.7, z = 0.1;
  // The squares sum to 0.84, so n is about 0.917. The comparison below is exact: each component
  // must be divided in double and rounded once, as normalising in float could differ in the last
  // bit.
  const double n = std::sqrt(w * w + x * x + y * y + z * z);
  q = to_gpu_quaternion(core::Quaternion::from_wxyz(w, x, y, z));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->xyzw(), Eigen::Vector4f(static_cast<float>(x / n), static_cast<float>(y / n), static_cast<float>(z / n),
                                       static_cast<float>(w / n)));
}

// A zero norm cannot be divided by, and a single NaN or infinite component makes the norm
// non-finite, so each case yields no quaternion instead of a bad one.
TEST(GpuQuaternion, RefusesZeroAndNonFiniteNorms) {
  EXPECT_FALSE(to_gpu_quaternion(core::Quaternion::from_wxyz(0.0, 0.0, 0.0, 0.0)));
  EXPECT_FALSE(to_gpu_quaternion(core::Quaternion::from_wxyz(std::nan(""), 0.0, 0.0, 0.0)));
  EXPECT_FALSE(to_gpu_quaternion(core::Quaternion::from_wxyz(1.0, INFINITY, 0.0, 0.0)));
}

#if !defined(__APPLE__)
// Built only off Apple platforms, where there is no system Metal device to find.
TEST(Stream, WithoutADeviceEveryRequestIsAnError) {
  // With the variable set, a stream would open on the emulated device and the expected error would
  // not occur.
  if (env_flag(kEmulateVariable)) GTEST_SKIP() << "the emulated device is selected for the process";
  EXPECT_FALSE(metal_available());
  auto stream = stream_new();
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message, "No Metal device found");
}
#endif

TEST(Buffer, CapacityLenAndWriteChecks) {
  EmulationScope emulation;
  ASSERT_TRUE(metal_available());
  auto stream = stream_new();
  ASSERT_TRUE(stream);

  // The arguments are the element size in bytes and the element count.
  auto buffer = buffer_new(*stream, 4, 5);
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->capacity(), 5u);
  EXPECT_EQ(buffer->len(), 5u);
  const std::vector<std::uint32_t> three = {7, 8, 9};
  ASSERT_TRUE(buffer->write_u32(three));
  // The length follows the last write while the capacity stays as allocated.
  EXPECT_EQ(buffer->len(), 3u);
  EXPECT_EQ(buffer->capacity(), 5u);
  EXPECT_EQ(buffer->elements<std::uint32_t>()[2], 9u);

  const std::vector<std::uint32_t> six(6, 1);
  auto too_many = buffer->write_u32(six);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message, "source (6) larger than buffer capacity (5)");
  // A refused write leaves the earlier length in place.
  EXPECT_EQ(buffer->len(), 3u);

  // One point would fit by count, so the exception comes from the element size: this buffer holds
  // 4-byte elements. An oversized write, by contrast, comes back as an error value.
  const std::vector<core::Point> points(1);
  EXPECT_THROW((void)buffer->write_points(points), std::logic_error);

  auto cloud = buffer_new(*stream, sizeof(core::Point), 2);
  ASSERT_TRUE(cloud);
  const std::vector<core::Point> two = {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}};
  ASSERT_TRUE(cloud->write_points(two));
  EXPECT_EQ(cloud->elements<core::Point>()[1], two[1]);
}

TEST(Buffer, NoElementsStillHoldsOne) {
  EmulationScope emulation;
  auto stream = stream_new();
  ASSERT_TRUE(stream);
  auto buffer = buffer_new(*stream, 20, 0);
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->len(), 0u);
  // The capacity is raised to one element so that there is real memory behind the buffer, while
  // the length still reports that it holds nothing.
  EXPECT_EQ(buffer->capacity(), 1u);
  EXPECT_NE(buffer->contents(), nullptr);
}

TEST(ShaderSource, SevenPiecesJoinedByOneLineFeed) {
  const std::string source = shader_source();
  std::size_t at = 0;
  std::size_t total = 0;
  // `at` moves through the joined text piece by piece and steps over one separator after each
  // piece except the last.
  for (std::size_t k = 0; k < kShaderPieceCount; ++k) {
    const std::string_view piece = piece_text(static_cast<ShaderPiece>(k));
    EXPECT_EQ(source.substr(at, piece.size()), piece) << k;
    at += piece.size();
    if (k + 1 < kShaderPieceCount) {
      EXPECT_EQ(source[at], '\n') << k;
      ++at;
    }
    total += piece.size();
  }
  // Seven pieces have six separators between them. This check also rules out any text after the
  // last piece, which the loop would not notice.
  EXPECT_EQ(source.size(), total + kShaderPieceCount - 1);
  // The loop above would also pass with empty pieces, so each one is checked for content here.
  for (ShaderPiece piece : {ShaderPiece::common, ShaderPiece::hashmap, ShaderPiece::localmap, ShaderPiece::planes,
                            ShaderPiece::radix, ShaderPiece::downsample, ShaderPiece::multiresolution}) {
    EXPECT_FALSE(piece_text(piece).empty());
  }
}

TEST(Pipelines, RegistryInSlotOrderAndEveryWrittenKernelResolves) {
  // The order matters as much as the names: a slot number is cast to `Kernel` below, so a table
  // entry in the wrong place would pair a kernel with the pipeline of another.
  const std::vector<std::string_view> names = {"hashmap_init",
                                               "calculate_keys",
                                               "reorder_points",
                                               "rebuild_hashmap_keyed",
                                               "build_voxels",
                                               "rle",
                                               "assign_indices",
                                               "lru_score",
                                               "plane_krnl",
                                               "radix_zero_hist",
                                               "radix_block_histogram",
                                               "radix_prefix_blocks",
                                               "radix_bucket_offsets",
                                               "radix_scatter_pairs",
                                               "downsample_build_keys",
                                               "downsample_rle",
                                               "downsample_medoids",
                                               "mr_query",
                                               "mr_cache_fits",
                                               "mr_table_init",
                                               "mr_table_build"};
  // Must stop the test on a mismatch, because the loop below indexes `kKernels` by the length of
  // this list.
  ASSERT_EQ(names.size(), kKernels.size());
  for (std::size_t slot = 0; slot < names.size(); ++slot) EXPECT_EQ(kKernels[slot].name, names[slot]) << slot;

  EmulationScope emulation;
  auto stream = stream_new();
  ASSERT_TRUE(stream);
  auto pipelines = compile_pipelines(stream->device());
  ASSERT_TRUE(pipelines) << pipelines.error().message;
  for (std::size_t slot = 0; slot < kKernels.size(); ++slot) {
    // A kernel whose piece has no text must have no pipeline, so the expectation is taken from the
    // text itself.
    const bool written = !piece_text(kKernels[slot].piece).empty();
    EXPECT_EQ((*pipelines)->has(static_cast<Kernel>(slot)), written) << kKernels[slot].name;
  }
  // Compiled once: later callers get the same pipelines.
  auto again = compile_pipelines(stream->device());
  ASSERT_TRUE(again);
  // Compares the handles, not their contents, so an equal but newly compiled set would fail.
  EXPECT_EQ(*again, *pipelines);
}

TEST(Pipelines, MissingKernelIsAnError) {
  auto device = make_emulated_device({});
  // The start of one declaration is enough for the emulated library to find that kernel.
  // `hashmap_init` is a registered kernel, yet it must fail here because this text lacks it.
  auto library = device->new_library("kernel void radix_zero_hist(");
  ASSERT_TRUE(library);
  auto missing = (*library)->new_pipeline("hashmap_init");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "get_function(hashmap_init) failed");
  EXPECT_TRUE((*library)->new_pipeline("radix_zero_hist"));
}

// radix_zero_hist zeroes the first total_entries elements: a probe of the device layer.
double zero_prefix(Stream& stream, const Buffer& buffer, std::uint32_t total) {
  // The kernel is selected before its arguments are bound, and the dispatch comes after both.
  auto pass = ComputePass::begin(stream);
  EXPECT_TRUE(pass);
  constexpr Kernel k = Kernel::radix_zero_hist;
  pass->use(k);
  pass->bind(arg(k, "block_histograms"), buffer);
  std::uint32_t entries = total;
  pass->bind_value(arg(k, "total_entries"), entries);
  entries = 0xFFFFFFFFu;  // inline bytes were copied when bound
  pass->dispatch_threads(total);
  // Returns only once the work is done, even on a deferred queue, so callers may read the buffer
  // straight away.
  return pass->finish();
}

TEST(EmulatedDevice, DispatchRunsExactlyTheGivenThreadsWithBytesCopiedWhenBound) {
  for (const auto& mode : testing::all_modes()) {
    SCOPED_TRACE(mode.name);
    EmulationScope emulation(mode.options);
    auto stream = stream_new();
    ASSERT_TRUE(stream);
    auto buffer = buffer_new(*stream, 4, 600);
    ASSERT_TRUE(buffer);
    // The fill value differs from the zero the kernel writes, so untouched elements can be told
    // apart. Twice as many elements as threads leaves 300 in which a write past the end of the
    // dispatch would show.
    ASSERT_TRUE(buffer->write_u32(std::vector<std::uint32_t>(600, 7)));
    EXPECT_GE(zero_prefix(*stream, *buffer, 300), 0.0);  // 300: one full group and a partial one
    const auto values = buffer->elements<std::uint32_t>();
    for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], i < 300 ? 0u : 7u) << i;
  }
}

TEST(EmulatedDevice, DeferredQueueRunsItsWorkAtTheWaitInCommitOrder) {
  // Deferral makes the gap between commit and execution visible; a queue that ran work at once
  // would already show zeros after the commit.
  EmulationScope emulation(EmulationOptions{.deferred = true});
  auto stream = stream_new();
  ASSERT_TRUE(stream);
  auto buffer = buffer_new(*stream, 4, 8);
  ASSERT_TRUE(buffer);
  ASSERT_TRUE(buffer->write_u32(std::vector<std::uint32_t>(8, 7)));

  auto first = ComputePass::begin(*stream);
  ASSERT_TRUE(first);
  first->use(Kernel::radix_zero_hist);
  first->bind(arg(Kernel::radix_zero_hist, "block_histograms"), *buffer);
  first->bind_value(arg(Kernel::radix_zero_hist, "total_entries"), std::uint32_t{8});
  first->dispatch_threads(8);
  // Commit and wait are used in place of `finish`, which would leave no moment to look at the
  // buffer in between.
  first->commit();
  // Committed, not waited for: the host still sees the old contents.
  EXPECT_EQ(buffer->elements<std::uint32_t>()[0], 7u);
  // A sync waits for everything committed before it.
  ASSERT_TRUE(stream->sync());
  EXPECT_EQ(buffer->elements<std::uint32_t>()[7], 0u);
  // The sync has already run the work, so this wait shows that waiting on a completed pass still
  // returns a valid result.
  EXPECT_GE(first->wait(), 0.0);
}

}  // namespace
}  // namespace corvane::metal
