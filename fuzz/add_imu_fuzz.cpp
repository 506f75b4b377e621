// corvane_add_imu on a live handle created once per process: up to 16 records per input, each the
// next 312 input bytes as they stand (pointers valid, contents arbitrary). A trailing byte hands in
// a small cloud at the first record's stamp, so the samples travel on through start-up,
// synchronisation and propagation.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "corvane.h"

namespace {

CorvaneHandle* handle = nullptr;

void destroy_handle() {
  corvane_destroy(handle);
  handle = nullptr;
}

// A ring of points around the sensor, x y z intensity t, t spread over 100 ms.
const std::vector<float>& ring() {
  static const std::vector<float> points = [] {
    std::vector<float> p;
    for (int k = 0; k < 512; ++k) {
      const float a = 0.0122718f * static_cast<float>(k);
      const float z = static_cast<float>(k % 8) - 3.5f;
      p.insert(p.end(), {8.0f * std::cos(a), 8.0f * std::sin(a), z, 1.0f, 195312.0f * static_cast<float>(k % 512)});
    }
    return p;
  }();
  return points;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (handle == nullptr) {
    CorvaneOptions options{};
    options.use_configured_lidar_vendor = false;  // the ring is laid out as an Ouster cloud
    handle = corvane_create_with_options(&options);
    if (handle == nullptr) std::abort();  // the default configuration must give a handle
    corvane_set_callback(
        handle, [](const CorvaneOdometry*, void*) {}, nullptr);
    std::atexit(destroy_handle);
  }
  const std::size_t count = std::min<std::size_t>(size / sizeof(CorvaneImu), 16);
  CorvaneImu first{};
  for (std::size_t k = 0; k < count; ++k) {
    CorvaneImu imu;
    std::memcpy(&imu, data + k * sizeof(CorvaneImu), sizeof imu);
    if (k == 0) first = imu;
    (void)corvane_add_imu(handle, &imu);
  }
  if (count > 0 && size > count * sizeof(CorvaneImu)) {
    (void)corvane_add_points_xyzit_f32(handle, first.stamp_sec, first.stamp_nanosec % 1'000'000'000u, nullptr,
                                       ring().data(), ring().size() / 5);
  }
  return 0;
}
