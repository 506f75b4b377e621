// The 128x1024 simulated hall walk the latency benchmarks feed: its clouds, their scan ends and
// the IMU samples, built once per process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corvane_core/pointcloud2/cloud_message.h"
#include "corvane_sync/records.h"

#include "sim/cloud.h"
#include "sim/simulation.h"

namespace corvane::bench {

struct HallWalk {
  std::vector<core::CloudMessage> clouds;
  std::vector<double> ends;  // s, scan ends
  std::vector<sync::ImuMsg> imu;
};

// `duration` seconds, the first at rest; IMU samples carry `imu_frame` as their frame id.
inline HallWalk make_hall_walk(double duration, const std::string& imu_frame = "") {
  sim::SimConfig c;
  c.duration = duration;
  c.warp.stationary = 1.0;
  c.lidar.beams = 128;
  c.lidar.columns = 1024;
  const sim::Simulation s(c);
  HallWalk out;
  for (std::size_t k = 0; k < s.scan_count(); ++k) {
    const sim::Scan scan = s.scan(k);
    out.clouds.push_back(sim::to_cloud_message(scan));
    out.ends.push_back(1e-9 * static_cast<double>(scan.end_ns));
  }
  for (const sim::ImuSample& i : s.imu()) {
    sync::ImuMsg m;
    m.frame_id = imu_frame;
    for (int a = 0; a < 3; ++a) {
      m.angular_velocity[static_cast<std::size_t>(a)] = i.angular_velocity[a];
      m.linear_acceleration[static_cast<std::size_t>(a)] = i.linear_acceleration[a];
    }
    m.stamp = core::Stamp{static_cast<std::int32_t>(i.stamp_ns / 1'000'000'000),
                          static_cast<std::uint32_t>(i.stamp_ns % 1'000'000'000)};
    out.imu.push_back(m);
  }
  return out;
}

}  // namespace corvane::bench
