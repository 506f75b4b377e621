/*
 * Fetches a configuration over HTTP or HTTPS with one libcurl easy handle per call and returns the
 * body as text. Options are set through a helper that remembers any failure, the body is collected
 * by write_body under a size cap, and then size, transfer result, status and UTF-8 validity are
 * checked in that order. Global libcurl set-up happens once per process.
 */
#include "corvane/http_fetch.h"

#include <mutex>

#include <curl/curl.h>

#include "corvane/config_source.h"
#include "corvane_core/log.h"
#include "corvane_core/utf8.h"

namespace corvane {
namespace {

constexpr const char* kTarget = "corvane";

CURLcode global_init() {
  // call_once lets concurrent first fetches share one initialisation, and its result is kept, so a
  // failure is reported again by later fetches.
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return code;
}

struct Body {
  std::string text;
  bool too_large = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * count;
  // Comparing with the remaining room avoids a sum that could overflow. The stored text never
  // exceeds the cap, so the subtraction cannot go below zero.
  if (n > kMaxConfigBytes - body->text.size()) {
    body->too_large = true;
    return 0;  // aborts the transfer
  }
  body->text.append(data, n);
  return n;
}

struct Easy {
  CURL* curl = curl_easy_init();
  ~Easy() {
    if (curl) curl_easy_cleanup(curl);
  }
};

}  // namespace

core::Result<std::string> fetch_config_text(std::string_view url, const FetchOptions& options) {
  const std::string shown = redact_url(url);
  const auto fetch_failed = [&](std::string_view cause) {
    return core::fail("Failed to fetch configuration '{}': {}", shown, cause);
  };
  const auto read_failed = [&](std::string_view cause) {
    return core::fail("Failed to read configuration '{}': {}", shown, cause);
  };
  const bool https = url.starts_with("https://");
  if (!https) CORVANE_LOG_WARN(kTarget, "Fetching configuration '{}' over plain http, without TLS", shown);

  if (CURLcode code = global_init(); code != CURLE_OK) return fetch_failed(curl_easy_strerror(code));
  Easy easy;
  if (!easy.curl) return fetch_failed("could not set up the HTTP client");
  CURL* c = easy.curl;
  // libcurl needs a null-terminated string, which a string_view does not promise.
  const std::string target(url);
  Body body;
  const long limit_ms = static_cast<long>(options.time_limit.count());
  bool set = true;
  // Once one option fails, the short circuit skips the rest and `set` stays false. Values must
  // already have the type libcurl expects, hence literals such as 1L, because they pass through a
  // variadic call.
  const auto opt = [&](CURLoption option, auto value) { set = set && curl_easy_setopt(c, option, value) == CURLE_OK; };
  opt(CURLOPT_URL, target.c_str());
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  opt(CURLOPT_FOLLOWLOCATION, 1L);
  opt(CURLOPT_MAXREDIRS, kMaxRedirects);
  opt(CURLOPT_TIMEOUT_MS, limit_ms);
  opt(CURLOPT_CONNECTTIMEOUT_MS, limit_ms);
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  // Works only when the server announces a length; write_body enforces the cap otherwise.
  opt(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxConfigBytes));
  opt(CURLOPT_WRITEFUNCTION, &write_body);
  opt(CURLOPT_WRITEDATA, &body);
  if (options.ca_file) opt(CURLOPT_CAINFO, options.ca_file->c_str());
  if (!set) return fetch_failed("could not set up the HTTP client");

  const CURLcode code = curl_easy_perform(c);
  // Tested before the general failure, because an abort by write_body also comes back as an error
  // code.
  if (body.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return read_failed(fmt::format("the response is larger than {} bytes", kMaxConfigBytes));
  }
  if (code != CURLE_OK) {
    // The client's own text may quote the URL; only its code's text is shown.
    return fetch_failed(curl_easy_strerror(code));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return fetch_failed(fmt::format("HTTP status {}", status));
  if (!core::valid_utf8(body.text)) return read_failed("stream did not contain valid UTF-8");
  return std::move(body.text);
}

}  // namespace corvane
