// GPU voxel map insertion and plane query (single-resolution and four-level maps) for 20,000-point scans of a corridor
// into a map of the default capacity (262,144 voxels, 0.5 m), on the Metal device where there is one, else on the
// emulated device (which times the kernels run on the CPU, not a GPU).
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "corvane_metal/device.h"
#include "corvane_metal/emulated_device.h"
#include "corvane_metal/registration_backend.h"

namespace {

using namespace corvane;

constexpr int kScanPoints = 20000;
constexpr int kScans = 24;
constexpr double kStep = 6.0;

// Floor, ceiling and side walls of a 60 m wide corridor, 30 m either way of the sensor.
std::vector<core::Point> corridor_scan(std::mt19937& rng) {
  std::uniform_real_distribution<float> along(-30.0f, 30.0f), h(-1.5f, 6.5f), unit(0.0f, 1.0f);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<core::Point> scan;
  for (int i = 0; i < kScanPoints; ++i) {
    const float pick = unit(rng), px = along(rng), py = along(rng), pz = h(rng), e = noise(rng);
    if (pick < 0.4f) {
      scan.push_back({px, py, -1.5f + e, 0, 0});
    } else if (pick < 0.6f) {
      scan.push_back({px, py, 6.5f + e, 0, 0});
    } else {
      scan.push_back({px, (unit(rng) < 0.5f ? 30.0f : -30.0f) + e, pz, 0, 0});
    }
  }
  return scan;
}

struct Bench {
  reg::GpuBackend& backend = metal::registration_backend();
  std::unique_ptr<reg::GpuStream> stream = backend.stream_new();
  std::unique_ptr<reg::GpuMap> map = backend.map_new(*stream);
  std::vector<std::unique_ptr<reg::GpuBuffer>> clouds;

  explicit Bench(bool multi_resolution) {
    reg::GpuMapSettings settings;
    settings.capacity = 262144;
    settings.multi_resolution = multi_resolution;
    map->init(*stream, settings);
    std::mt19937 rng(42);
    for (int k = 0; k < kScans; ++k) {
      const auto scan = corridor_scan(rng);
      clouds.push_back(backend.buffer_new(*stream, sizeof(core::Point), scan.size()));
      backend.buffer_write_points(*clouds.back(), scan);
    }
  }
  Eigen::Vector3d at(int k) const { return {kStep * k, 0.0, 0.0}; }
};

const reg::QuatWxyz kIdentity(1.0, 0.0, 0.0, 0.0);

// Argument 1: the four-level map, 0: the single-resolution one.
bool select_device(benchmark::State& state) {
  const bool metal = metal::metal_system_device() != nullptr;
  if (!metal) metal::use_emulated_device(metal::EmulationOptions{});
  state.SetLabel(std::string(metal ? "metal" : "emulated") + (state.range(0) ? ", multi-resolution" : ", single"));
  return metal;
}

void BM_MapInsertOnTheGpu(benchmark::State& state) {
  const bool metal = select_device(state);
  {
    Bench b(state.range(0) != 0);
    std::uint32_t scan = 0;
    for (auto _ : state) {
      const int k = static_cast<int>(scan % kScans);
      ++scan;
      b.map->add_scan(*b.stream, *b.clouds[k], b.at(k), kIdentity, scan);
    }
    state.counters["voxels"] = b.map->len();
    state.SetItemsProcessed(state.iterations() * kScanPoints);
  }
  if (!metal) metal::use_emulated_device(std::nullopt);
}
BENCHMARK(BM_MapInsertOnTheGpu)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlaneQueryOnTheGpu(benchmark::State& state) {
  const bool metal = select_device(state);
  {
    Bench b(state.range(0) != 0);
    for (int k = 0; k < kScans; ++k) b.map->add_scan(*b.stream, *b.clouds[k], b.at(k), kIdentity, k + 1);
    auto out = b.backend.buffer_new(*b.stream, sizeof(reg::PlaneMatch), kScanPoints);
    std::vector<reg::PlaneMatch> matches;
    const Eigen::Vector3d pose = b.at(kScans - 1) + Eigen::Vector3d(0.02, 0.0, 0.0);
    for (auto _ : state) {
      b.map->planes(*b.stream, *b.clouds[kScans - 1], pose, kIdentity, Eigen::Vector3d::Zero(), kIdentity, matches,
                    *out);
    }
    state.counters["planes_found"] = static_cast<double>(matches.size());
    state.SetItemsProcessed(state.iterations() * kScanPoints);
  }
  if (!metal) metal::use_emulated_device(std::nullopt);
}
BENCHMARK(BM_PlaneQueryOnTheGpu)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
