// corvane-demo: runs the offline chain on a synthetic hall recording with the default configuration and
// scores the trajectory; with --cloud, decodes an Ouster cloud and prints what it holds.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "corvane_core/log.h"
#include "corvane_core/pointcloud2/reader.h"

#include "demo/chain.h"
#include "io/pcd.h"

namespace {

// The command line fills one set of chain options and then selects one of two paths: simulate and
// score, or decode a single cloud. Both paths print their results to stdout and return the process
// exit code, 0 for success and 1 for failure. Failures that come back as a result object are
// printed to stderr where they occur, while exceptions thrown on either path are caught in main
// and end the same way. The cloud path below is relative, so main can try it under the source
// directory first and then under the working directory.
constexpr const char* kDefaultCloud = "tests/data/ouster/os0-32-1frame/frame_000_515816892860.pcd";

int decode_cloud(const std::filesystem::path& path) {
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

  // Minima start at the top of their range and the range and time maxima at zero, so the first
  // finite point replaces them; a range or an unsigned time cannot be negative.
  double range_min = std::numeric_limits<double>::infinity(), range_max = 0.0, range_sum = 0.0;
  float intensity_min = std::numeric_limits<float>::infinity(), intensity_max = 0.0f;
  std::uint32_t t_min = std::numeric_limits<std::uint32_t>::max(), t_max = 0;
  std::uint64_t finite = 0;
  for (std::uint64_t k = 0; k < reader->size(); ++k) {
    const auto p = core::decode_point_5x32(*reader, k);
    // Widening to double before squaring keeps large coordinates finite: the biggest float, about
    // 3.4e38, squares to about 1e77, which a float could not hold.
    const double x = p.f[0].f32(), y = p.f[1].f32(), z = p.f[2].f32();
    const double r = std::sqrt(x * x + y * y + z * z);
    // One NaN or infinite coordinate makes r non-finite, and the point's intensity and time are
    // then left out as well. A point at 0, 0, 0 is finite, so it counts and pulls the minimum
    // range to 0.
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
  // Without a finite point the extremes still hold their start values and the mean would divide by
  // zero. The file did decode, so this is still a success.
  if (finite == 0) return 0;
  fmt::print("range      {:.3f} .. {:.3f} m, mean {:.3f} m\n", range_min, range_max,
             range_sum / static_cast<double>(finite));
  fmt::print("intensity  {:.1f} .. {:.1f}\n", intensity_min, intensity_max);
  // Times are integer nanoseconds, so 99000000 prints as 99.000 ms. The unsigned difference cannot
  // wrap, because at least one point has set both ends.
  fmt::print("time       {:.3f} .. {:.3f} ms after the first column (span {:.3f} ms)\n", t_min / 1e6, t_max / 1e6,
             (t_max - t_min) / 1e6);
  return 0;
}

// The scale applies to the four error figures but not to the pose count, and the unit is only
// printed, so the caller must keep the two consistent.
void print_stats(const char* label, const corvane::sim::ErrorStats& s, const char* unit, double scale) {
  fmt::print("{:<22} rmse {:.4f}  mean {:.4f}  median {:.4f}  max {:.4f} {} ({} poses)\n", label, s.rmse * scale,
             s.mean * scale, s.median * scale, s.max * scale, unit, s.count);
}

int run_demo(const corvane::demo::ChainOptions& options) {
  using namespace corvane;
  fmt::print("chain      default configuration, synthetic hall, handheld, {:.1f} s ({:.1f} s at rest), {} beams\n",
             options.duration, options.stationary, options.beams);
  fmt::print("           vendor {}\n", options.point_times ? "Ouster (per-point times, deskewed)"
                                                           : "NoTimestamp (the default: no point times, no deskew)");
  fmt::print("           noise: range {:.3f} m, accel {:.3f} m/s2, gyro {:.4f} rad/s per sample\n", options.range_noise,
             options.accel_noise, options.gyro_noise);
  std::fflush(stdout);  // the header before the library's log lines on stderr
  auto report = demo::run_chain(options);
  if (!report) {
    fmt::print(stderr, "corvane-demo: {}\n", report.error().message);
    return 1;
  }
  const demo::ChainReport& r = *report;
  // The last two counts need not add up to the first: a sweep with no usable points, no IMU sample
  // in its window or no registration result is in neither.
  fmt::print("scans      {} in the recording: {} map-only, {} registered\n", r.scans, r.map_only, r.registered);
  fmt::print("start-up   {} IMU samples\n", r.startup_samples);
  // These figures include the map-only scans, since the chain counts points before it separates
  // those out.
  fmt::print("points     {:.0f} per scan after downsampling ({} .. {})\n", r.points_mean, r.points_min, r.points_max);
  if (options.point_times) {
    // The deskew figure averages per-scan values, so a sparse scan weighs as much as a dense one.
    fmt::print("deskew     {:.1f} ns per point (first point at most {:.3f} ms after the stamp)\n",
               r.deskew_ns_per_point, r.first_point_time_max * 1e3);
  } else {
    fmt::print("deskew     none (no point times)\n");
  }
  fmt::print("register   {:.2f} ms per scan on average, {:.2f} ms at most\n", r.registration_ms_mean,
             r.registration_ms_max);
  print_stats("ATE translation", r.ate.translation, "m", 1.0);
  print_stats("ATE rotation", r.ate.rotation, "deg", 1.0);
  fmt::print("drift      {:.4f} m, {:.4f} deg at the last scan from the first one\n", r.drift_position,
             r.drift_rotation_deg);
  // If no scan after the first ends within the rest period, this is the anchor pose itself and
  // both errors are zero up to rounding.
  fmt::print("           {:.4f} m, {:.4f} deg at the last scan at rest\n", r.rest_drift_position,
             r.rest_drift_rotation_deg);
  // A failed relative error leaves this empty without failing the run, so its lines are just
  // omitted.
  if (r.rpe) {
    print_stats("RPE translation / 1 s", r.rpe->translation, "m", 1.0);
    print_stats("RPE rotation / 1 s", r.rpe->rotation, "deg", 1.0);
  }
  if (options.point_times) {
    // The sync worker's stamp rule gives a scan the stamp of its last IMU sample, up to one IMU
    // period before the scan end the filter was propagated to.
    print_stats("ATE at last IMU stamp", r.ate_at_imu_stamp.translation, "m", 1.0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"corvane-demo: the offline LiDAR-inertial chain on a synthetic recording"};
  std::string cloud;
  // The parser holds references to these fields and writes only those given, so the initializers
  // in ChainOptions serve as the defaults.
  corvane::demo::ChainOptions options;
  app.add_option("--cloud", cloud, "decode an Ouster PCD cloud instead (\"bundled\": the bundled frame)");
  app.add_option("--duration", options.duration, "recording length in seconds, rest included")
      ->check(CLI::Range(1.0, 120.0));
  app.add_option("--stationary", options.stationary, "seconds at rest at the start")->check(CLI::Range(0.5, 10.0));
  app.add_option("--beams", options.beams, "LiDAR beams")->check(CLI::Range(2, 256));
  app.add_option("--seed", options.seed, "simulation seed");
  app.add_option("--range-noise", options.range_noise, "LiDAR range noise, m")->check(CLI::Range(0.0, 1.0));
  app.add_option("--accel-noise", options.accel_noise, "accelerometer noise per sample, m/s2")
      ->check(CLI::Range(0.0, 10.0));
  app.add_option("--gyro-noise", options.gyro_noise, "gyroscope noise per sample, rad/s")->check(CLI::Range(0.0, 1.0));
  bool no_point_times = false;
  app.add_flag("--no-point-times", no_point_times,
               "keep the default vendor (NoTimestamp): no per-point times, no deskew");
  // On a parse error or a help request this macro returns from main, so nothing below runs.
  CLI11_PARSE(app, argc, argv);
  // The flag is stated negatively and can be inverted only after parsing has set it.
  options.point_times = !no_point_times;
  corvane::log::install_stderr_logger();  // level from CORVANE_LOG, Info by default

  try {
    if (cloud.empty()) return run_demo(options);
    std::filesystem::path path = cloud;
    // Only this exact word is special; a file of that name can still be reached as ./bundled.
    if (cloud == "bundled") {
      path = std::filesystem::path(CORVANE_SOURCE_DIR) / kDefaultCloud;
      if (!std::filesystem::exists(path)) path = kDefaultCloud;  // a moved build: try the working directory
    }
    return decode_cloud(path);
  } catch (const std::exception& e) {
    fmt::print(stderr, "corvane-demo: {}\n", e.what());
    return 1;
  }
}
