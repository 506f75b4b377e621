/*
 * Clears the process-wide state through four reset calls made in turn, starting with the compiled
 * pipelines.
 */
#include "corvane_metal/process_state.h"

#include "corvane_metal/downsample.h"
#include "corvane_metal/downsample_backend.h"
#include "corvane_metal/pipelines.h"
#include "corvane_metal/registration_backend.h"

namespace corvane::metal {

void reset_process_state() {
  reset_pipelines();
  reset_downsampler();
  reset_downsample_backend();
  reset_map_release();
}

}  // namespace corvane::metal
