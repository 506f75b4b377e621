#include "corvane_metal/process_state.h"

#include "corvane_metal/pipelines.h"

namespace corvane::metal {

void reset_process_state() { reset_pipelines(); }

}  // namespace corvane::metal
