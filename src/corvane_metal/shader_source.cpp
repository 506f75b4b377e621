/*
 * Looks up the embedded text of each shader piece and joins the pieces, in enumerator order, into
 * one source string.
 */
#include "corvane_metal/shader_source.h"

namespace corvane::metal {

// Embedded by the build from shaders/*.metal.
std::string_view common_shader_text();
std::string_view hashmap_shader_text();
std::string_view localmap_shader_text();
std::string_view planes_shader_text();
std::string_view radix_shader_text();
std::string_view downsample_shader_text();
std::string_view multiresolution_shader_text();

std::string_view piece_text(ShaderPiece piece) {
  switch (piece) {
    case ShaderPiece::common:
      return common_shader_text();
    case ShaderPiece::hashmap:
      return hashmap_shader_text();
    case ShaderPiece::localmap:
      return localmap_shader_text();
    case ShaderPiece::planes:
      return planes_shader_text();
    case ShaderPiece::radix:
      return radix_shader_text();
    case ShaderPiece::downsample:
      return downsample_shader_text();
    case ShaderPiece::multiresolution:
      return multiresolution_shader_text();
  }
  // Reached only for a value outside the enumerators above, which yields an empty text.
  return {};
}

std::string shader_source() {
  std::string text;
  // The cast relies on the enumerators running from 0 to kShaderPieceCount - 1 without gaps. An
  // empty piece still gets its separating line feed.
  for (std::size_t k = 0; k < kShaderPieceCount; ++k) {
    if (k > 0) text += '\n';
    text += piece_text(static_cast<ShaderPiece>(k));
  }
  return text;
}

}  // namespace corvane::metal
