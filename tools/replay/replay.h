// Replays a recording through the C interface alone: IMU samples, wheel odometry and clouds handed
// over in stamp order, results received by callback, the trajectory scored when the recording
// has ground truth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvane_core/result.h"

#include "sim/metrics.h"

namespace corvane::replay {

struct ReplayOptions {
  std::filesystem::path recording;
  std::optional<std::string> config;  // a configuration file or URL; none: the built-in default
  // Times the recorded rate, by the wall clock; 0: as fast as the library goes, never more than
  // `window` clouds ahead of the last result.
  double rate = 0.0;
  std::size_t window = 4;
  bool progress = false;  // a progress line on stderr
};

struct ScanResult {
  std::uint64_t scan_number = 0;
  sim::StampedPose pose;    // the output frame in the world, at the result's stamp
  double latency_ms = 0.0;  // cloud handed over to result delivered
  std::size_t points = 0;
};

struct ReplayReport {
  std::size_t clouds = 0;   // in the recording
  std::size_t refused = 0;  // clouds the library refused (scan number 0)
  std::vector<ScanResult> results;
  std::size_t before_first = 0;  // clouds handed over before the first one with a result (map building)
  std::size_t missing = 0;       // clouds after the first result that never gave one (dropped or unregistered)
  double wall_seconds = 0.0;     // first cloud handed over to the last result
  std::size_t peak_rss_kib = 0;
  std::vector<sim::StampedPose> ground_truth;  // the output frame's true pose at each result's stamp, when known
  std::optional<sim::AteResult> ate;
  std::optional<sim::RpeResult> rpe;  // over 1 s, when the estimate spans that
  // The last pose's error once the first estimate is put onto the first true pose (m, deg).
  double drift_position = 0.0, drift_rotation_deg = 0.0;
};

core::Result<ReplayReport> replay(const ReplayOptions& options);

}  // namespace corvane::replay
