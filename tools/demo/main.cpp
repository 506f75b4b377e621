// corvane-demo [cloud.pcd]: decodes an Ouster cloud and prints what it holds.
#include "corvane_core/pointcloud2_reader.h"
#include "io/pcd.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string_view>

namespace {

constexpr const char* kDefaultCloud = "tests/data/ouster/os0-32-1frame/frame_000_515816892860.pcd";

int run(const std::filesystem::path& path) {
  using namespace corvane;
  auto cloud = io::read_pcd(path);
  if (!cloud) {
    fmt::print(stderr, "corvane-demo: {}\n", cloud.error().message);
    return 1;
  }
  auto reader = core::open_point_reader(*cloud, core::PointLayoutKind::OusterPoint);
  if (!reader) {
    fmt::print(stderr, "corvane-demo: {}: {}\n", path.string(), reader.error().message);
    return 1;
  }

  double range_min = std::numeric_limits<double>::infinity(), range_max = 0.0, range_sum = 0.0;
  float intensity_min = std::numeric_limits<float>::infinity(), intensity_max = 0.0f;
  std::uint32_t t_min = std::numeric_limits<std::uint32_t>::max(), t_max = 0;
  std::uint64_t finite = 0;
  for (std::uint64_t k = 0; k < reader->size(); ++k) {
    const auto p = core::decode_point_5x32(*reader, k);
    const double x = p.f[0].f32(), y = p.f[1].f32(), z = p.f[2].f32();
    const double r = std::sqrt(x * x + y * y + z * z);
    if (!std::isfinite(r)) continue;
    ++finite;
    range_min = std::min(range_min, r);
    range_max = std::max(range_max, r);
    range_sum += r;
    intensity_min = std::min(intensity_min, p.f[3].f32());
    intensity_max = std::max(intensity_max, p.f[3].f32());
    t_min = std::min(t_min, p.f[4].u32());
    t_max = std::max(t_max, p.f[4].u32());
  }

  fmt::print("cloud      {}\n", path.string());
  fmt::print("layout     {} ({} x {} points, {} bytes each)\n", reader->layout().name, cloud->width, cloud->height,
             cloud->point_step);
  fmt::print("points     {} ({} finite)\n", reader->size(), finite);
  if (finite == 0) return 0;
  fmt::print("range      {:.3f} .. {:.3f} m, mean {:.3f} m\n", range_min, range_max,
             range_sum / static_cast<double>(finite));
  fmt::print("intensity  {:.1f} .. {:.1f}\n", intensity_min, intensity_max);
  fmt::print("time       {:.3f} .. {:.3f} ms after the first column (span {:.3f} ms)\n", t_min / 1e6, t_max / 1e6,
             (t_max - t_min) / 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help"))) {
    fmt::print("usage: corvane-demo [cloud.pcd]\n  decodes an Ouster PCD cloud (default: the bundled frame)\n");
    return argc > 2 ? 2 : 0;
  }
  std::filesystem::path path = argc == 2 ? std::filesystem::path(argv[1])
                                          : std::filesystem::path(CORVANE_SOURCE_DIR) / kDefaultCloud;
  if (argc == 1 && !std::filesystem::exists(path)) path = kDefaultCloud;  // a moved build: try the working directory
  try {
    return run(path);
  } catch (const std::exception& e) {
    fmt::print(stderr, "corvane-demo: {}\n", e.what());
    return 1;
  }
}
