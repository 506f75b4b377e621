/*
 * Loads a recording directory back into memory, apart from the clouds' points, which read_cloud
 * fetches for one entry at a time. Each text file is read whole, and for_each_row cuts it into
 * lines and words and hands them to a callback that fills one struct or returns false to refuse
 * the line. The words are views into text owned by for_each_row, so a callback must copy what it
 * keeps. The first bad line fails the whole read.
 */
#include <charconv>
#include <fstream>
#include <sstream>

#include "io/pcd.h"
#include "sim/cloud.h"
#include "sim/params.h"
#include "sim/recording.h"

namespace corvane::sim {
namespace {

namespace fs = std::filesystem;

core::Result<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::fail("cannot open {}", path.string());
  std::ostringstream text;
  // For an empty file this sets failbit on text, not on in, so the result is an empty string and
  // not an error.
  text << in.rdbuf();
  if (in.bad()) return core::fail("cannot read {}", path.string());
  return text.str();
}

// Empty words are kept, so the count shows a missing value: "a,,b" gives three words, "a," two and
// an empty line one.
std::vector<std::string_view> split(std::string_view line, char separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = line.find(separator, start);
    out.push_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

template <class T>
bool parse(std::string_view word, T& value) {
  while (!word.empty() && (word.front() == ' ' || word.front() == '\t')) word.remove_prefix(1);
  while (!word.empty() && (word.back() == ' ' || word.back() == '\t' || word.back() == '\r')) word.remove_suffix(1);
  // from_chars skips no blanks, hence the trimming above, and stops quietly at the first character
  // it can't use. The end check makes "12abc", or "1.5" for an integer, fail instead of passing as
  // 12 or 1.
  const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  return ec == std::errc() && ptr == word.data() + word.size();
}

// Calls row(fields, line number) for every non-empty line after the header (if any); fails on the
// first row with the wrong number of fields or that row() rejects.
template <class Row>
core::Status for_each_row(const fs::path& path, char separator, std::size_t fields, bool header, Row&& row) {
  CORVANE_TRY_ASSIGN(auto text, read_text(path));
  std::string_view rest(text);
  std::size_t line_no = 0;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a newline leaves rest empty, which ends the loop after that line is
    // handled.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    ++line_no;
    // With CRLF endings a blank line would otherwise not count as empty, and the file name that
    // ends a clouds.csv row would keep the CR.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#' || (header && line_no == 1)) continue;
    const auto words = split(line, separator);
    // The count is tested first, so row can index its words without checking.
    if (words.size() != fields || !row(words))
      return core::fail("{}:{}: expected {} {}-separated values", path.string(), line_no, fields,
                        separator == ',' ? "comma" : "space");
  }
  return {};
}

bool parse_vec3(const std::vector<std::string_view>& w, std::size_t first, Eigen::Vector3d& v) {
  return parse(w[first], v.x()) && parse(w[first + 1], v.y()) && parse(w[first + 2], v.z());
}

}  // namespace

core::Result<std::vector<StampedPose>> read_tum(const fs::path& path) {
  std::vector<StampedPose> poses;
  CORVANE_TRY(for_each_row(path, ' ', 8, false, [&](const std::vector<std::string_view>& w) {
    StampedPose s;
    Eigen::Vector3d p;
    double q[4];
    if (!parse(w[0], s.t) || !parse_vec3(w, 1, p)) return false;
    for (int i = 0; i < 4; ++i)
      if (!parse(w[static_cast<std::size_t>(4 + i)], q[i])) return false;
    // The words are in x, y, z, w order, while Eigen takes w first.
    const Eigen::Quaterniond quat(q[3], q[0], q[1], q[2]);
    // from_chars accepts "nan", and the negated comparison is also true for a NaN norm, which norm
    // <= 1e-9 would let through.
    if (!(quat.norm() > 1e-9) || !p.allFinite()) return false;
    // Printed digits are rounded, so the quaternion is scaled to unit length before it becomes a
    // rotation matrix.
    s.pose.linear() = quat.normalized().toRotationMatrix();
    s.pose.translation() = p;
    poses.push_back(s);
    return true;
  }));
  return poses;
}

core::Result<Recording> read_recording(const fs::path& dir) {
  Recording r;
  r.directory = dir;
  CORVANE_TRY_ASSIGN(auto params, read_text(dir / "params.json"));
  auto config = config_from_json(params);
  if (!config) return core::wrap(config.error(), "params.json: {}");
  r.config = *config;

  CORVANE_TRY(for_each_row(dir / "clouds.csv", ',', 5, true, [&](const std::vector<std::string_view>& w) {
    CloudEntry e;
    if (!parse(w[0], e.index) || !parse(w[1], e.stamp_ns) || !parse(w[2], e.end_ns) || !parse(w[3], e.points))
      return false;
    // Joined with the directory here, so read_cloud can open the file from the entry alone.
    e.file = dir / std::string(w[4]);
    r.clouds.push_back(e);
    return true;
  }));

  CORVANE_TRY(for_each_row(dir / "imu.csv", ',', 7, true, [&](const std::vector<std::string_view>& w) {
    ImuSample m;
    if (!parse(w[0], m.stamp_ns) || !parse_vec3(w, 1, m.angular_velocity) || !parse_vec3(w, 4, m.linear_acceleration))
      return false;
    r.imu.push_back(m);
    return true;
  }));

  // Wheel odometry and ground truth are optional: a recording of a real sensor may have neither.
  if (fs::exists(dir / "wheel_odometry.csv")) {
    // A missing file leaves the vector empty, but one that is present must parse in full or the
    // recording fails to load.
    CORVANE_TRY(for_each_row(dir / "wheel_odometry.csv", ',', 7, true, [&](const std::vector<std::string_view>& w) {
      WheelSample m;
      if (!parse(w[0], m.stamp_ns) || !parse_vec3(w, 1, m.linear_velocity) || !parse_vec3(w, 4, m.angular_velocity))
        return false;
      r.wheel.push_back(m);
      return true;
    }));
  }
  if (fs::exists(dir / "ground_truth_imu.tum")) {
    CORVANE_TRY_ASSIGN(r.ground_truth_imu, read_tum(dir / "ground_truth_imu.tum"));
  }
  if (fs::exists(dir / "ground_truth_lidar.tum")) {
    CORVANE_TRY_ASSIGN(r.ground_truth_lidar, read_tum(dir / "ground_truth_lidar.tum"));
  }
  return r;
}

core::Result<Scan> read_cloud(const CloudEntry& entry) {
  auto cloud = io::read_pcd(entry.file);
  if (!cloud) return core::wrap(cloud.error(), "cannot read cloud: {}");
  // The sweep's start and end come from the clouds.csv entry, as the points hold just offsets from
  // the start.
  auto scan = scan_from_cloud(*cloud, entry.stamp_ns, entry.end_ns);
  if (!scan) return core::fail("{}: {}", entry.file.string(), scan.error().message);
  return scan;
}

}  // namespace corvane::sim
