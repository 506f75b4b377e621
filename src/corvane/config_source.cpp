/*
 * Classifies a configuration source by its prefix, loads a file source as checked text, and masks
 * a URL for logging. The three functions share no state. Loading rejects bad input in stages, from
 * file type and size before opening to length and encoding after reading, and each failure comes
 * back as a message in the Result.
 */
#include "corvane/config_source.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "corvane_core/utf8.h"

namespace corvane {

ConfigSource classify_source(std::string_view source) {
  if (source.starts_with("http://") || source.starts_with("https://")) return {SourceKind::Url, "."};
  std::filesystem::path parent = std::filesystem::path(source).parent_path();
  return {SourceKind::File, parent.empty() ? std::filesystem::path(".") : parent};
}

core::Result<std::string> read_config_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) return core::fail_message(ec.message());
  // Directories, pipes and devices stop here, before a size query or a read that could block.
  if (!std::filesystem::is_regular_file(status)) return core::fail_message("not a regular file");
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return core::fail_message(ec.message());
  if (size > kMaxConfigBytes) return core::fail("the file is larger than {} bytes", kMaxConfigBytes);

  std::ifstream in(path, std::ios::binary);
  if (!in) return core::fail_message(std::strerror(errno));
  // Read at most one byte past the cap, in case the file grew since its size was taken.
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Asking for size + 1 bytes normally ends in eofbit and failbit, so only badbit counts as an
  // error; gcount then trims the unused tail.
  if (in.bad()) return core::fail_message("read error");
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxConfigBytes) return core::fail("the file is larger than {} bytes", kMaxConfigBytes);
  if (!core::valid_utf8(text)) return core::fail_message("stream did not contain valid UTF-8");
  return text;
}

std::string redact_url(std::string_view url) {
  std::string out(url);
  const std::size_t scheme = out.find("://");
  const std::size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t authority_end = out.find_first_of("/?#", authority);
  const std::size_t at = out.rfind('@', authority_end == std::string::npos ? std::string::npos : authority_end - 1);
  if (at != std::string::npos && at >= authority && (authority_end == std::string::npos || at < authority_end)) {
    out.replace(authority, at - authority, "***");
  }
  // Searched only now, since the replacement above shifts later positions.
  const std::size_t query = out.find('?');
  if (query != std::string::npos) {
    const std::size_t fragment = out.find('#', query);
    out.replace(query + 1, fragment == std::string::npos ? std::string::npos : fragment - query - 1, "***");
  }
  return out;
}

}  // namespace corvane
