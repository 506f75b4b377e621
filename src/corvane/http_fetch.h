#pragma once

// One HTTP(S) GET of a configuration text. Peer and host verification are always on; only http
// and https are spoken, also across redirects; at most 5 redirects, never from https to http; a
// status outside 2xx fails with its code; the body is capped at kMaxConfigBytes while it is read
// (and refused up front by its Content-Length); the whole request has a time limit; no signal is
// raised. Proxies named in the environment are used as libcurl reads them. Every URL that reaches
// a log record or an error is redacted.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_core/result.h"

namespace corvane {

struct FetchOptions {
  std::chrono::milliseconds time_limit{30'000};
  // An extra trust root (PEM file) beside the system's; for tests with a local server.
  std::optional<std::string> ca_file;
};

inline constexpr long kMaxRedirects = 5;

// The body as UTF-8 text. Errors: "Failed to fetch configuration '{url}': {cause}" for a failed
// request, "Failed to read configuration '{url}': {cause}" for a body that is too large or not
// UTF-8.
core::Result<std::string> fetch_config_text(std::string_view url, const FetchOptions& options = {});

}  // namespace corvane
