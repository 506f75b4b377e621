// The shader source: seven pieces kept as Metal Shading Language text, embedded in the
// library and joined into the one text the device compiles.
#pragma once

#include <string>
#include <string_view>

#include "corvane_metal/kernels.h"

namespace corvane::metal {

// The text of one piece; empty for the pieces whose kernels are not written yet.
std::string_view piece_text(ShaderPiece piece);

// The pieces in order, one line feed between consecutive pieces and none after the last.
std::string shader_source();

}  // namespace corvane::metal
