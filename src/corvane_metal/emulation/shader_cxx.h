// The shader pieces compiled as C++ into namespace metal::shader of the including
// translation unit (internal linkage, so several may include it). Include it last.
#pragma once

#include "corvane_metal/emulation/msl/metal_compat.h"

// Metal's attributes ([[buffer(0)]], ...) mean nothing to a C++ compiler.
#pragma GCC diagnostic push
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wunknown-attributes"
#pragma clang diagnostic ignored "-Wunused-const-variable"
#else
#pragma GCC diagnostic ignored "-Wattributes"
#endif
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-variable"
#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace metal::shader {
namespace {

#include "corvane_metal/shaders/common.metal"
#include "corvane_metal/shaders/downsample.metal"
#include "corvane_metal/shaders/hashmap.metal"
#include "corvane_metal/shaders/localmap.metal"
#include "corvane_metal/shaders/multiresolution.metal"
#include "corvane_metal/shaders/planes.metal"
#include "corvane_metal/shaders/radix.metal"

}  // namespace
}  // namespace metal::shader

#pragma GCC diagnostic pop

#undef kernel
#undef device
#undef constant
#undef thread
#undef threadgroup
