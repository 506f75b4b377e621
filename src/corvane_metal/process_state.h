// The GPU backend's process-wide state (the compiled pipelines, the downsampler, the maps'
// release at exit), with the reset tests use between cases.
#pragma once

namespace corvane::metal {

// Drops every piece of process-wide GPU state, so that the next use builds it again. For
// tests; call it while no GPU operation runs.
void reset_process_state();

}  // namespace corvane::metal
