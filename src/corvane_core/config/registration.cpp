// registration: the voxel map and the iterations of the correction.
#include <cmath>

#include "corvane_core/config/reader.h"
#include "corvane_core/config/sections.h"

namespace corvane::core {

// Later sections build on this one: read_preprocessing uses the resolution without checking it
// again, relying on the checks made here.
Status read_registration(const ConfigSources& sources, Config& config) {
  auto& registration = config.registration;
  const ScopePair top = sources.scope("registration");
  CORVANE_TRY(read_length(top, "neighbors_max_range", registration.neighbors_max_range));
  CORVANE_TRY(read_count(top, "max_iter", registration.max_iter));

  auto& map = registration.map;
  const ScopePair block = sources.scope("registration.map");
  CORVANE_TRY(read_length(block, "resolution", map.resolution));
  CORVANE_TRY(read_count(block, "capacity", map.capacity));

  CORVANE_TRY_ASSIGN(auto type, read_word(block, "resolution.type", type_name::kBool, WordForm::TextOrPath));
  const std::string lower = lower_word(type);
  // After this test just two words remain, so comparing with multi below settles the choice. The
  // message quotes the word as written, not the lower-cased copy.
  if (lower != "single" && lower != "multi") {
    return fail("invalid registration.map.resolution.type '{}'. Expected Single or Multi", type);
  }
  map.multi_resolution = lower == "multi";
  // Shared by both checks below: NaN and infinity fail isfinite, zero and negatives fail the
  // comparison.
  const bool resolution_ok = std::isfinite(map.resolution) && map.resolution > 0.0;
  // The smallest capacity depends on the type, so the check waits until the word is parsed. A
  // capacity of 3 is refused for Multi but accepted for Single, whose minimum is 1.
  if (map.multi_resolution && (!resolution_ok || map.capacity < 4)) {
    return fail("multiresolution requires a finite positive map resolution and capacity >= 4");
  }
  // A single-resolution map needs a usable voxel edge and room for one voxel too.
  if (!map.multi_resolution && (!resolution_ok || map.capacity < 1)) {
    return fail("the voxel map requires a finite positive map resolution and capacity >= 1");
  }

  CORVANE_TRY(read_float(block, "distribution_update_sensitivity", map.distribution_update_sensitivity));
  // Zero is refused along with negative and non-finite values.
  if (!std::isfinite(map.distribution_update_sensitivity) || !(map.distribution_update_sensitivity > 0.0f)) {
    return fail("registration.map.distribution_update_sensitivity must be finite and positive");
  }
  return {};
}

}  // namespace corvane::core
