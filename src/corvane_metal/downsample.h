// Voxel-medoid downsampling on the device: the GPU form of the CPU downsampler, with the same
// keys, the same medoid rule and the result in the same time order.
//
// The work buffers are one process-wide downsampler behind a lock, shared by the streams of all
// threads: each call holds the lock for its whole run, GPU wait included. The buffers are sized
// for the next power of two of the largest scan so far and reused; they never shrink.
#pragma once

#include <cstdint>
#include <span>

#include "corvane_core/geometry/point.h"
#include "corvane_core/result.h"
#include "corvane_metal/stream.h"
#include "corvane_sync/gpu_downsample.h"

namespace corvane::metal {

// Keeps every point_skip-th point (0 counts as 1), keys it by its voxel of edge `resolution`,
// sorts the keys on the device and replaces each run of equal keys by its medoid. The medoids
// come sorted by t, x, y, z, i; the stage times are in milliseconds (the always-zero ones are
// the stages folded into key build). No points: nothing, all times 0, no device work.
//
// A failure of the platform is an error and leaves the downsampler usable. A failure that
// escapes half-way (a programming error, memory exhausted) poisons it: every later call fails
// with "metal downsample mutex poisoned".
core::Result<sync::GpuDownsampleResult> gpu_downsample(Stream& stream, std::span<const core::Point> points,
                                                       std::uint64_t point_skip, float resolution);

// Drops the downsampler (and its poisoning); see reset_process_state.
void reset_downsampler();

}  // namespace corvane::metal
