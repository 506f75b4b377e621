// Every kernel's buffer indices in the shader text against the binding table the host
// dispatch code uses.
#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "corvane_metal/kernels.h"
#include "corvane_metal/shader_source.h"

namespace corvane::metal {
namespace {

// The parameter list of `kernel void name(...)`, or nothing when the text lacks it.
std::optional<std::string> parameter_list(std::string_view text, std::string_view name, int* declarations) {
  // The leading keywords keep `rle` from matching inside `downsample_rle`, and the closing
  // parenthesis of the pattern keeps a name from matching a longer one that starts with it.
  const std::string head = "kernel void " + std::string(name) + "(";
  std::optional<std::string> found;
  *declarations = 0;
  // Goes on after a match so that duplicates are counted; with several declarations the last list
  // is returned.
  for (std::size_t at = text.find(head); at != std::string_view::npos; at = text.find(head, at + 1)) {
    ++*declarations;
    std::size_t i = at + head.size();
    // The pattern already consumed one opening parenthesis. Each `[[buffer(0)]]` raises the depth
    // to 2 and back, so only the parenthesis that closes the list ends the scan, and it is not
    // copied.
    int depth = 1;
    std::string params;
    for (; i < text.size() && depth > 0; ++i) {
      if (text[i] == '(') ++depth;
      if (text[i] == ')') --depth;
      if (depth > 0) params += text[i];
    }
    found = params;
  }
  return found;
}

// buffer index -> parameter name, from "... name [[buffer(N)]]".
std::map<std::uint32_t, std::string> buffer_parameters(const std::string& params) {
  std::map<std::uint32_t, std::string> out;
  const std::string marker = "[[buffer(";
  for (std::size_t at = params.find(marker); at != std::string::npos; at = params.find(marker, at + 1)) {
    // stoul stops at the first character that is not a digit, so the rest of the list may follow
    // the number.
    const auto index = static_cast<std::uint32_t>(std::stoul(params.substr(at + marker.size())));
    // Walks back from the marker, over white space and then over identifier characters: `device
    // uint* keys [[buffer(3)]]` gives `keys` for index 3.
    std::size_t end = at;
    while (end > 0 && std::isspace(static_cast<unsigned char>(params[end - 1]))) --end;
    std::size_t begin = end;
    while (begin > 0 && (std::isalnum(static_cast<unsigned char>(params[begin - 1])) || params[begin - 1] == '_')) {
      --begin;
    }
    // Checked before the assignment, which would silently replace the earlier name.
    EXPECT_FALSE(out.contains(index)) << "buffer index " << index << " used twice";
    out[index] = params.substr(begin, end - begin);
  }
  return out;
}

TEST(BindingTable, MatchesTheShaderText) {
  const std::string source = shader_source();
  int written = 0;
  for (const KernelInfo& info : kKernels) {
    const std::string_view piece = piece_text(info.piece);
    if (piece.empty()) continue;
    ++written;
    SCOPED_TRACE(std::string(info.name));
    int declarations = 0;
    const auto params = parameter_list(piece, info.name, &declarations);
    ASSERT_TRUE(params) << "not declared in its piece";
    EXPECT_EQ(declarations, 1);
    // Searches the joined text too, since another piece could declare the same kernel again.
    int in_source = 0;
    parameter_list(source, info.name, &in_source);
    EXPECT_EQ(in_source, 1);

    const auto shader = buffer_parameters(*params);
    std::map<std::uint32_t, std::string> table;
    for (std::uint32_t i = 0; i < info.buffers.size(); ++i) {
      // Empty names mark unused indices and are left out, as the shader side lists only declared
      // ones.
      if (!info.buffers[i].empty()) table[i] = std::string(info.buffers[i]);
    }
    EXPECT_EQ(shader, table);
  }
  // Fails if the skip above passed over the whole table.
  EXPECT_GT(written, 0);
}

}  // namespace
}  // namespace corvane::metal
