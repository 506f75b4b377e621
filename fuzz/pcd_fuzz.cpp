// PCD file bytes in, a cloud or an error out; a cloud read back is written and read again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "io/pcd.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto cloud = corvane::io::parse_pcd(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!cloud) return 0;
  if (auto text = corvane::io::format_pcd(*cloud)) (void)corvane::io::parse_pcd(*text);
  return 0;
}
