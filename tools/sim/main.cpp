// corvane-sim: writes a synthetic recording with exact ground truth to a directory.
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "sim/params.h"
#include "sim/recording.h"

namespace {

using namespace corvane;

// Values given on the command line. An empty optional or vector means the option was absent, so an
// explicit 0 still overrides the starting value.
struct Overrides {
  std::optional<std::string> scene, profile;
  std::optional<std::uint64_t> seed;
  std::optional<double> duration, stationary, range_noise, imu_rate, accel_noise, gyro_noise;
  std::optional<int> beams;
  std::vector<double> accel_bias, gyro_bias;
};

// Lays the overrides over its own copy of the configuration, leaving the caller's base unchanged,
// and hands the copy back only once it has passed validation.
core::Result<sim::SimConfig> apply(sim::SimConfig c, const Overrides& o) {
  // Dereferenced without a test because main's IsMember check admits only the listed names. A new
  // scene or profile has to be known to both that list and the parser.
  if (o.scene) c.scene = *sim::parse_scene(*o.scene);
  if (o.profile) c.profile = *sim::parse_profile(*o.profile);
  if (o.seed) c.seed = *o.seed;
  if (o.duration) c.duration = *o.duration;
  if (o.stationary) c.warp.stationary = *o.stationary;
  if (o.beams) c.lidar.beams = *o.beams;
  if (o.range_noise) c.lidar.range_noise = *o.range_noise;
  if (o.imu_rate) c.imu.rate_hz = *o.imu_rate;
  if (o.accel_noise) c.imu.accel_noise = *o.accel_noise;
  if (o.gyro_noise) c.imu.gyro_noise = *o.gyro_noise;
  // The vector is empty when the option is absent; when present, expected(3) in main has made it
  // three values long.
  if (o.accel_bias.size() == 3) c.imu.accel_bias = {o.accel_bias[0], o.accel_bias[1], o.accel_bias[2]};
  if (o.gyro_bias.size() == 3) c.imu.gyro_bias = {o.gyro_bias[0], o.gyro_bias[1], o.gyro_bias[2]};
  // Has to follow the overrides, so that the final combination is checked rather than the starting
  // one.
  CORVANE_TRY(sim::validate_config(c));
  return c;
}

// Generates and writes one recording, returning a process exit code that main passes on: 0 on
// success, 1 when writing failed. Errors go to stderr and the summary to stdout.
int write_one(const sim::SimConfig& config, const std::filesystem::path& dir) {
  // Started before the simulation is built, so the reported time covers construction as well as
  // writing.
  const auto start = std::chrono::steady_clock::now();
  const sim::Simulation simulation(config);
  if (auto ok = sim::write_recording(simulation, dir); !ok) {
    fmt::print(stderr, "corvane-sim: {}\n", ok.error().message);
    return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("{}: {} {}, {:.1f} s, {} scans of {} beams, written in {:.2f} s\n", dir.string(),
             sim::scene_name(config.scene), sim::profile_name(config.profile), config.duration, simulation.scan_count(),
             config.lidar.beams, seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Writes a synthetic LiDAR-inertial recording with exact ground truth."};
  std::filesystem::path output;
  std::optional<std::string> params_file;
  bool all = false;
  Overrides o;
  app.add_option("-o,--output", output, "Recording directory (with --all: the parent of one per scene and profile)")
      ->required();
  app.add_option("--params", params_file, "JSON parameters to start from (the format of params.json)");
  app.add_flag("--all", all, "Write every scene in both profiles");
  app.add_option("--scene", o.scene, "hall, street or corridor")->check(CLI::IsMember({"hall", "street", "corridor"}));
  app.add_option("--profile", o.profile, "handheld or vehicle")->check(CLI::IsMember({"handheld", "vehicle"}));
  app.add_option("--seed", o.seed, "Seed of the scene and of every noise");
  app.add_option("--duration", o.duration, "Seconds of recording");
  app.add_option("--stationary", o.stationary, "Seconds at rest before the motion starts");
  app.add_option("--beams", o.beams, "LiDAR beams (32, 64 or 128 for the usual models)");
  app.add_option("--range-noise", o.range_noise, "LiDAR range noise, standard deviation in metres");
  app.add_option("--imu-rate", o.imu_rate, "IMU rate in Hz");
  app.add_option("--accel-noise", o.accel_noise, "Accelerometer white noise per sample, m/s^2");
  app.add_option("--gyro-noise", o.gyro_noise, "Gyroscope white noise per sample, rad/s");
  app.add_option("--accel-bias", o.accel_bias, "Accelerometer bias x y z, m/s^2")->expected(3);
  app.add_option("--gyro-bias", o.gyro_bias, "Gyroscope bias x y z, rad/s")->expected(3);
  // On a bad argument or --help this macro returns from main, so the code below sees only options
  // that passed their checks.
  CLI11_PARSE(app, argc, argv);

  // Settings are layered: the defaults, replaced as a whole by what the parameter file yields,
  // then the single command-line overrides.
  sim::SimConfig base;
  if (params_file) {
    std::ifstream in(*params_file);
    std::ostringstream text;
    text << in.rdbuf();
    // A file that could not be opened leaves the stream in a failed state, which is caught here
    // before the empty text reaches the JSON parser.
    if (!in) {
      fmt::print(stderr, "corvane-sim: cannot read {}\n", *params_file);
      return 1;
    }
    auto parsed = sim::config_from_json(text.str());
    if (!parsed) {
      fmt::print(stderr, "corvane-sim: {}: {}\n", *params_file, parsed.error().message);
      return 1;
    }
    base = *parsed;
  }
  // Runs before anything is written, so a rejected configuration leaves no output behind.
  auto config = apply(base, o);
  if (!config) {
    fmt::print(stderr, "corvane-sim: {}\n", config.error().message);
    return 1;
  }
  // For a single recording the output path is the recording directory itself; below it is the
  // parent of six.
  if (!all) return write_one(*config, output);
  for (const auto scene : {sim::SceneKind::Hall, sim::SceneKind::Street, sim::SceneKind::Corridor}) {
    for (const auto profile : {sim::Profile::Handheld, sim::Profile::Vehicle}) {
      // A fresh copy for each combination, sharing the seed and all other settings. Scene and
      // profile are both overwritten, so --scene and --profile have no effect together with --all.
      sim::SimConfig c = *config;
      c.scene = scene;
      c.profile = profile;
      const auto dir = output / fmt::format("{}_{}", sim::scene_name(scene), sim::profile_name(profile));
      // Stops at the first failure; recordings already finished stay on disk.
      if (const int rc = write_one(c, dir); rc != 0) return rc;
    }
  }
  return 0;
}
