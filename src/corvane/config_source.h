#pragma once

// Where a handle's user configuration comes from, and reading it: nothing, a file, or an
// http(s) URL; the text's base directory for relative includes; the size and encoding rules
// every source shares.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "corvane_core/result.h"

namespace corvane {

// Bytes a configuration text may have, from a file or from a URL.
inline constexpr std::size_t kMaxConfigBytes = 10'485'760;

enum class SourceKind { None, File, Url };

struct ConfigSource {
  SourceKind kind = SourceKind::None;
  std::filesystem::path base_directory = ".";
};

// A source that begins with "http://" or "https://" (exact bytes) is a URL, anything else a
// file path. The base directory is the file's parent when it has one, else ".".
ConfigSource classify_source(std::string_view source);

// The whole file as text: a regular file of at most kMaxConfigBytes, valid UTF-8.
core::Result<std::string> read_config_file(const std::filesystem::path& path);

// The URL as it may be logged: user name, password and query replaced by "***".
std::string redact_url(std::string_view url);

}  // namespace corvane
