// Configuration text in, a Config or an error out. Includes are refused, as for fetched text, so
// the run never reads files outside the input. The compiled default is shared by every run: building
// a Config only marks its keys as used.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane_core/config/default_config.h"
#include "corvane_core/config/reader.h"

using namespace corvane::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto defaults = CompiledConfig::compile(default_config_text(), ".", {.warn_unused = false});
  if (!defaults) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto user = compile_user_config_text(text, ".", {}, {.warn_unused = false, .allow_includes = false});
  if (!user) return 0;
  (void)build_config(*defaults, *user);
  return 0;
}
