/*
 * Times the decoding of a raw point cloud buffer, with the byte-order flag off and on. The
 * synthetic cloud is built before the timed loop; each iteration then opens a fresh reader on it
 * and decodes point by point.
 */
#include <cstring>

#include <benchmark/benchmark.h>

#include "corvane_core/pointcloud2/reader.h"

namespace {

using namespace corvane::core;

// A 128 x 1024 cloud in the Ouster layout (x y z intensity FLOAT32, t UINT32).
CloudMessage ouster_cloud(bool big_endian) {
  CloudMessage c;
  c.height = 128;
  c.width = 1024;
  c.point_step = 20;
  c.row_step = 20 * 1024;
  c.is_bigendian = big_endian;
  c.fields = {{"x", 0, point_field::kFloat32, 1},
              {"y", 4, point_field::kFloat32, 1},
              {"z", 8, point_field::kFloat32, 1},
              {"intensity", 12, point_field::kFloat32, 1},
              {"t", 16, point_field::kUint32, 1}};
  c.data.resize(std::size_t{128} * 1024 * 20);
  for (std::size_t k = 0; k < std::size_t{128} * 1024; ++k) {
    const float v[4] = {1.0f + static_cast<float>(k % 97), -2.0f, 0.5f * static_cast<float>(k % 13), 100.0f};
    // Points of one column share a time; the last column gets 1023 * 97000 = 99231000, well within
    // 32 bits.
    const std::uint32_t t = static_cast<std::uint32_t>(k % 1024) * 97'000u;
    // These offsets must match the fields above: the four floats fill bytes 0 to 15, t bytes 16 to
    // 19.
    std::memcpy(c.data.data() + 20 * k, v, 16);
    std::memcpy(c.data.data() + 20 * k + 16, &t, 4);
  }
  return c;
}

// Opening plus decoding every point; items/s is points per second.
void BM_DecodeOuster128x1024(benchmark::State& state) {
  const CloudMessage cloud = ouster_cloud(state.range(0) != 0);
  for (auto _ : state) {
    auto reader = open_point_reader(cloud, PointLayoutKind::OusterPoint);
    float sum = 0.0f;
    for (std::uint64_t k = 0; k < reader->size(); ++k) {
      const auto p = decode_point_5x32(*reader, k);
      // Summing a float and an integer field gives the decoding a used result.
      sum += p.f[0].f32() + static_cast<float>(p.f[4].u32() & 1u);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 128 * 1024);
}
BENCHMARK(BM_DecodeOuster128x1024)->Arg(0)->Arg(1)->ArgName("big_endian");

}  // namespace
