// Enumeration words of the configuration, matched after lower-casing.
#include <array>
#include <utility>

#include "corvane_core/config/reader.h"

namespace corvane::core {
namespace {

// Turns words written in a configuration into enum values. A parser passes the word and a table of
// accepted spellings to the shared lookup, which lower-cases the word and compares it with each
// spelling; an empty result becomes a failure. The kinematic model differs, because one of its
// choices also needs a vector from the configuration, so that parser reads a scope and marks a key
// as used. Spellings in the tables must be lower case, or no input can reach them.
template <class E>
using WordTable = std::initializer_list<std::pair<std::string_view, E>>;

// Scans the table from the front and returns the value of the first equal spelling. Callers name E
// explicitly, since it cannot be deduced from a nested braced list. The table only refers to a
// temporary array that lives until the call ends, so it must not be stored.
template <class E>
std::optional<E> match(std::string_view word, WordTable<E> table) {
  const std::string lower = lower_word(word);
  for (const auto& [spelling, value] : table) {
    // Whole words are compared, so "livoxmid360" does not stop at the entry "livox", and
    // surrounding blanks prevent a match.
    if (lower == spelling) return value;
  }
  return std::nullopt;
}

}  // namespace

// ASCII letters, plus the Kelvin sign: the only other character whose lower case is
// an ASCII letter. Anything else cannot match a word and is kept as it is.
std::string lower_word(std::string_view word) {
  // The UTF-8 form of the sign, three bytes long.
  constexpr std::string_view kKelvin = "\xE2\x84\xAA";
  std::string out;
  // The result is never longer than the input, because three bytes shrink to one and other bytes
  // map one to one.
  out.reserve(word.size());
  for (std::size_t i = 0; i < word.size(); ++i) {
    // Near the end substr returns fewer than three bytes, which compare unequal, so no separate
    // bounds check is needed.
    if (word.substr(i, kKelvin.size()) == kKelvin) {
      out.push_back('k');
      // Skips two bytes here; the loop's own increment skips the third.
      i += kKelvin.size() - 1;
      continue;
    }
    const char c = word[i];
    // Works on plain ranges instead of the locale. Bytes of other multi-byte characters lie
    // outside 'A' to 'Z' and pass through unchanged.
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

Result<LidarVendor> parse_lidar_vendor(std::string_view word) {
  using enum LidarVendor;
  // Several spellings may share one value, as the last four do. Underscores are not stripped, so
  // each variant needs its own entry.
  auto value = match<LidarVendor>(word, {{"velodyne", Velodyne},
                                         {"livox", Livox},
                                         {"livoxmid360", LivoxMid360},
                                         {"ouster", Ouster},
                                         {"robosense", Robosense},
                                         {"hesai", Hesai},
                                         {"blickfeld", Blickfeld},
                                         {"sickmultiscan", SickMultiScan},
                                         {"notimestamp", NoTimestamp},
                                         {"no_timestamp", NoTimestamp},
                                         {"genericnotimestamp", NoTimestamp},
                                         {"generic_no_timestamp", NoTimestamp}});
  if (!value) return fail("Unknown Lidar vendor.");
  return *value;
}

Result<Qos> parse_qos(std::string_view word) {
  // "BestEffort" is lower-cased to "besteffort" and matches, while "best_effort" has no entry and
  // fails.
  auto value = match<Qos>(
      word, {{"reliable", Qos::Reliable}, {"besteffort", Qos::BestEffort}, {"systemdefault", Qos::SystemDefault}});
  if (!value) return fail("Unknown reliability setting.");
  return *value;
}

Result<PointCloudMode> parse_point_cloud_mode(std::string_view word) {
  auto value = match<PointCloudMode>(
      word, {{"compressed", PointCloudMode::Compressed}, {"pointcloud2", PointCloudMode::PointCloud2}});
  if (!value) return fail("Unknown point-cloud mode '{}'. Expected Compressed or PointCloud2.", word);
  return *value;
}

// The scope is consulted only for the key imu_to_rear_axle; the word alone selects the model.
Result<KinematicModel> parse_kinematic_model(std::string_view word, const ScopePair& ackermann) {
  using enum KinematicModelKind;
  constexpr std::string_view kOffset = "imu_to_rear_axle";
  // Handled before the table because this model carries an offset. The table below has no entry
  // for it, so removing this branch would make the word unknown.
  if (lower_word(word) == "ackermann") {
    CORVANE_TRY_ASSIGN(auto value, require(ackermann, kOffset));
    CORVANE_TRY_ASSIGN(auto offset, length_vector3(value, kOffset,
                                                   {"Expected three vector components for imu_to_rear_axle",
                                                    "All imu_to_rear_axle components must be length values."}));
    return KinematicModel{Ackermann, offset};
  }
  // Never read for the other models, but never reported as unused either.
  mark_used(ackermann, kOffset);
  auto kind = match<KinematicModelKind>(word, {{"full3d", Full3D},
                                               {"differential", Differential},
                                               {"differentialdrive", Differential},
                                               {"wheeled2d", Differential},
                                               {"holonomic", Holonomic2D},
                                               {"holonomic2d", Holonomic2D}});
  // Reports the word as the user wrote it, not its lower-cased form.
  if (!kind) return fail("Unknown kinematic model: {}", word);
  // The offset is set to zero explicitly, since a default-constructed Eigen vector holds
  // indeterminate values.
  return KinematicModel{*kind, Eigen::Vector3d::Zero()};
}

Result<MadgwickSetting> parse_ahrs_method(std::string_view word) {
  using enum MadgwickSetting;
  auto value =
      match<MadgwickSetting>(word, {{"createorientationonly", CreateOrientationOnly},
                                    {"filteraccelerationonly", FilterAccelerationOnly},
                                    {"filteraccelerationandcreateorientation", FilterAccelerationAndCreateOrientation},
                                    {"disable", Disable}});
  if (!value) return fail("Unknown AHRS filtering method: {}", word);
  return *value;
}

Result<ExecutionPolicy> parse_execution_mode(std::string_view word) {
  using enum ExecutionPolicy;
  auto value = match<ExecutionPolicy>(word, {{"auto", Auto},
                                             {"singlecore", SingleCore},
                                             {"single_core", SingleCore},
                                             {"single-core", SingleCore},
                                             {"multicore", MultiCore},
                                             {"multi_core", MultiCore}});
  if (!value) {
    return fail("Unknown parallelism execution mode: {}. Expected 'Auto', 'SingleCore', or 'MultiCore'.", word);
  }
  return *value;
}

Result<PreprocessingBackend> parse_preprocessing_backend(std::string_view word) {
  auto value = match<PreprocessingBackend>(
      word, {{"cpu", PreprocessingBackend::Cpu}, {"backend", PreprocessingBackend::Backend}});
  if (!value) return fail("Unknown preprocessing backend: {}. Expected 'Backend' or 'Cpu'.", word);
  return *value;
}

}  // namespace corvane::core
