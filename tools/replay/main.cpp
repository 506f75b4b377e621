// corvane-replay: replays a recording through the C interface, writes the trajectory, scores it
// against the ground truth when the recording has one, and with --bench reports latency,
// throughput and memory.
#include <algorithm>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "replay/replay.h"
#include "sim/recording.h"

namespace {

using namespace corvane;

void print_stats(const char* label, const sim::ErrorStats& s, const char* unit) {
  fmt::print("{:<22} rmse {:.4f}  mean {:.4f}  median {:.4f}  max {:.4f} {} ({} poses)\n", label, s.rmse, s.mean,
             s.median, s.max, unit, s.count);
}

double percentile(std::vector<double> sorted, double p) {
  std::sort(sorted.begin(), sorted.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

void print_bench(const replay::ReplayReport& r, const replay::ReplayOptions& options) {
  std::vector<double> latency;
  for (const auto& s : r.results) latency.push_back(s.latency_ms);
  // The mean, the percentiles and max_element below all need at least one value.
  if (latency.empty()) return;
  double sum = 0.0;
  for (double l : latency) sum += l;
  const double mean = sum / static_cast<double>(latency.size());
  // The window limits how far feeding runs ahead only when no rate is set, so just the setting in
  // force is shown.
  if (options.rate > 0.0) {
    fmt::print("feeding                at {:g}x the recorded rate\n", options.rate);
  } else {
    fmt::print("feeding                as fast as results come, at most {} clouds ahead\n", options.window);
  }
  fmt::print(
      "latency                mean {:.2f}  p50 {:.2f}  p95 {:.2f}  max {:.2f} ms (cloud handed over to result)\n", mean,
      percentile(latency, 0.5), percentile(latency, 0.95), *std::max_element(latency.begin(), latency.end()));
  // The time runs from the first cloud's hand-over to the last result, so map-building clouds use
  // up time without adding to the results counted.
  if (r.wall_seconds > 0.0) {
    fmt::print("throughput             {:.1f} scans/s ({} results in {:.2f} s)\n",
               static_cast<double>(r.results.size()) / r.wall_seconds, r.results.size(), r.wall_seconds);
  }
  // The peak is that of the whole process, including the recording's data loaded by the replay.
  fmt::print("peak RSS               {:.1f} MiB\n", static_cast<double>(r.peak_rss_kib) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"corvane-replay: a recording through the corvane C interface"};
  replay::ReplayOptions options;
  std::string recording, config, out, latencies;
  bool bench = false;
  app.add_option("RECORDING", recording, "recording directory (docs/recording-format.md)")->required();
  app.add_option("--config", config, "configuration file or http(s) URL (default: the built-in one)");
  app.add_option("--out", out, "write the trajectory here (TUM: t x y z qx qy qz qw, output frame)");
  // Zero and negative rates are refused here because the replay takes them to mean unpaced
  // feeding.
  app.add_option("--rate", options.rate, "feed at this many times the recorded rate (default: as fast as it goes)")
      ->check(CLI::PositiveNumber);
  app.add_flag("--bench", bench, "report per-scan latency, scans per second and peak memory");
  app.add_option("--latencies", latencies, "write each result's stamp (s) and latency (ms) here, one line each");
  CLI11_PARSE(app, argc, argv);
  options.recording = recording;
  // Left unset when not given, so that the library receives a null path rather than an empty one.
  if (!config.empty()) options.config = config;
  // Progress rewrites one line with '\r', which would only clutter a log file or pipe.
  options.progress = isatty(STDERR_FILENO) != 0;

  auto report = replay::replay(options);
  if (!report) {
    fmt::print(stderr, "corvane-replay: {}\n", report.error().message);
    return 1;
  }
  const replay::ReplayReport& r = *report;
  // With 100 clouds accepted, a first result for the 6th and 93 results in all, this prints 5
  // before the first, and the dropped line below reports 95 - 93 = 2.
  fmt::print("clouds                 {} in the recording, {} results", r.clouds, r.results.size());
  fmt::print(" ({} before the first result build the map)\n", r.before_first);
  if (r.refused > 0) fmt::print("refused                {} clouds (see the log: CORVANE_LOG=error)\n", r.refused);
  if (r.missing > 0) fmt::print("dropped                {} clouds after the first result gave none\n", r.missing);
  if (!out.empty()) {
    std::vector<sim::StampedPose> poses;
    // The replay has already sorted the results by scan number, so the poses go out in that order.
    for (const auto& s : r.results) poses.push_back(s.pose);
    if (auto written = sim::write_tum(out, poses); !written) {
      fmt::print(stderr, "corvane-replay: {}\n", written.error().message);
      return 1;
    }
    fmt::print("trajectory             {}\n", out);
  }
  if (!latencies.empty()) {
    std::FILE* f = std::fopen(latencies.c_str(), "w");
    if (f == nullptr) {
      fmt::print(stderr, "corvane-replay: cannot write {}\n", latencies);
      return 1;
    }
    for (const auto& s : r.results) fmt::print(f, "{:.6f} {:.3f}\n", s.pose.t, s.latency_ms);
    std::fclose(f);
  }
  // Scores exist only when at least three results have a true pose at their time; the two kinds
  // are tested separately since either computation can fail alone.
  if (r.ate) {
    print_stats("ATE translation", r.ate->translation, "m");
    print_stats("ATE rotation", r.ate->rotation, "deg");
  }
  if (r.rpe) {
    print_stats("RPE translation / 1 s", r.rpe->translation, "m");
    print_stats("RPE rotation / 1 s", r.rpe->rotation, "deg");
  }
  // Drift lays the first scored pose onto the truth and measures the gap left at the last scored
  // one.
  if (r.ate)
    fmt::print("drift                  {:.4f} m, {:.4f} deg at the last result\n", r.drift_position,
               r.drift_rotation_deg);
  if (bench) print_bench(r, options);
  // A replay without a single result exits with 1, so a calling script sees it as a failure.
  return r.results.empty() ? 1 : 0;
}
