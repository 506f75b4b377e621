// parallelism: the worker pool and the execution-mode choice.
#include "corvane_core/config_sections.h"

namespace corvane::core {

Status read_parallelism(const ConfigSources& /*sources*/, Config& /*config*/) { return {}; }

}  // namespace corvane::core
