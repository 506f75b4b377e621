// corvane_add_pointcloud on live handles, one per vendor layout, created once per process: the
// record comes from the input, its pointers valid and its contents arbitrary. Each input also hands
// in a few IMU samples around the cloud's stamp, so that accepted clouds travel on through
// synchronisation and registration.
//
// Input, little-endian: u8 vendor; i32 stamp_sec; u32 stamp_nanosec, width, point_step, row_step;
// u8 is_dense; u8 field count (at most 70); per field u8 name length, the name, u32 offset,
// u8 datatype; the rest is the data (data_len is its length). A short input is skipped.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "corvane.h"

#include "fuzz_bytes.h"

namespace {

using corvane::fuzz::Bytes;

constexpr std::array<const char*, 5> kVendors = {"Ouster", "Velodyne", "Hesai", "Livox", "NoTimestamp"};
std::array<CorvaneHandle*, kVendors.size()> handles{};

void destroy_handles() {
  for (CorvaneHandle*& h : handles) {
    corvane_destroy(h);
    h = nullptr;
  }
}

CorvaneHandle* handle_for(std::size_t vendor) {
  if (handles[vendor] == nullptr) {
    const std::string path = "/tmp/corvane-fuzz-" + std::to_string(::getpid()) + "-" + kVendors[vendor] + ".cfg";
    if (FILE* f = std::fopen(path.c_str(), "w")) {
      std::fprintf(f, "lidar.vendor = %s\noutput.terminal.warning_debounce = 60s\n", kVendors[vendor]);
      std::fclose(f);
    }
    handles[vendor] = corvane_create(path.c_str());
    std::remove(path.c_str());
    if (handles[vendor] == nullptr) return nullptr;
    // Results are taken and dropped, so none pile up.
    corvane_set_callback(
        handles[vendor], [](const CorvaneOdometry*, void*) {}, nullptr);
    static const bool registered = std::atexit(destroy_handles) == 0;
    (void)registered;
  }
  return handles[vendor];
}

void add_imu_around(CorvaneHandle* h, std::int32_t sec, std::uint32_t nanosec) {
  for (int k = -2; k <= 4; ++k) {
    CorvaneImu imu{};
    const std::uint32_t step = k < 0 ? 0xFFFFFFFFu : (k > 2 ? 1u : 0u);  // -1, 0 or +1 s, wrapping
    imu.stamp_sec = static_cast<std::int32_t>(static_cast<std::uint32_t>(sec) + step);
    imu.stamp_nanosec = nanosec;
    imu.orientation[0] = 1.0;
    imu.linear_acceleration[2] = 9.81;
    corvane_add_imu(h, &imu);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  const auto vendor = in.take<std::uint8_t>();
  const auto sec = in.take<std::int32_t>();
  const auto nanosec = in.take<std::uint32_t>();
  const auto width = in.take<std::uint32_t>();
  const auto point_step = in.take<std::uint32_t>();
  const auto row_step = in.take<std::uint32_t>();
  const auto dense = in.take<std::uint8_t>();
  const auto field_count = in.take<std::uint8_t>();
  if (!vendor || !sec || !nanosec || !width || !point_step || !row_step || !dense || !field_count) return 0;
  if (*field_count > 70) return 0;
  std::vector<std::string> names;
  std::vector<CorvanePointField> fields;
  names.reserve(*field_count);
  for (unsigned k = 0; k < *field_count; ++k) {
    const auto length = in.take<std::uint8_t>();
    if (!length) return 0;
    auto name = in.take_text(*length);
    const auto offset = in.take<std::uint32_t>();
    const auto datatype = in.take<std::uint8_t>();
    if (!name || !offset || !datatype) return 0;
    names.push_back(std::move(*name));
    fields.push_back(CorvanePointField{nullptr, *offset, *datatype});
  }
  for (std::size_t k = 0; k < fields.size(); ++k) fields[k].name = names[k].c_str();
  const std::vector<std::uint8_t> bytes = in.rest();
  // One descriptor is always there, as a zero field count reads one.
  const CorvanePointField placeholder{"x", 0, 7};

  CorvaneHandle* h = handle_for(*vendor % kVendors.size());
  if (h == nullptr) std::abort();  // the default configuration must give a handle
  CorvanePointCloud cloud{};
  cloud.stamp_sec = *sec;
  cloud.stamp_nanosec = *nanosec;
  cloud.width = *width;
  cloud.field_count = *field_count;
  cloud.field = fields.empty() ? &placeholder : fields.data();
  cloud.point_step = *point_step;
  cloud.row_step = *row_step;
  cloud.data = bytes.data();
  cloud.data_len = bytes.size();
  cloud.is_dense = *dense != 0;
  add_imu_around(h, *sec, *nanosec % 1'000'000'000u);
  (void)corvane_add_pointcloud(h, &cloud);
  return 0;
}
