// The configuration fetch against servers on the loopback address: what is accepted, and every
// refusal with the text it gives.
#include "corvane/http_fetch.h"

#include <string>

#include <gtest/gtest.h>

#include "corvane/config_source.h"
#include "corvane/handle.h"
#include "corvane/handle_internal.h"
#include "corvane_core/log.h"

#include "loopback_server.h"

namespace corvane {
namespace {

using fixtures::Answer;
using fixtures::http_response;
using fixtures::LoopbackServer;
using fixtures::redirect_to;

const std::string kConfig = "lidar.vendor = Ouster\n";

// Paths of the plain test server and what each answers.
Answer plain_answer(const std::string& path, int port) {
  const std::string here = "http://127.0.0.1:" + std::to_string(port);
  if (path == "/config.cfg" || path.starts_with("/config.cfg?")) return http_response(200, kConfig);
  if (path == "/at-cap") return http_response(200, std::string(kMaxConfigBytes, '#'), false);
  if (path == "/over-cap") return http_response(200, std::string(kMaxConfigBytes + 1, '#'));
  if (path == "/over-cap-unsized") return http_response(200, std::string(kMaxConfigBytes + 1, '#'), false);
  if (path == "/latin1") return http_response(200, "a = \"gr\xFC\xDF\"\n");
  if (path == "/stall") return std::nullopt;
  if (path == "/to-file") return redirect_to("file:///etc/hostname");
  if (path.starts_with("/hops/")) {
    const int left = std::stoi(path.substr(6));
    return left == 0 ? http_response(200, kConfig) : redirect_to(here + "/hops/" + std::to_string(left - 1));
  }
  if (path == "/includes") return http_response(200, "include \"/etc/hostname\"\n");
  return http_response(404, "not here");
}

TEST(HttpFetch, PlainHttpAnswersAndRefusals) {
  int port = 0;
  LoopbackServer server([&](const std::string& path) { return plain_answer(path, port); });
  port = server.port();
  ASSERT_GT(port, 0);

  auto text = fetch_config_text(server.url("/config.cfg"));
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(*text, kConfig);
  auto full = fetch_config_text(server.url("/at-cap"));
  ASSERT_TRUE(full.has_value()) << full.error().message;
  EXPECT_EQ(full->size(), kMaxConfigBytes);
  EXPECT_TRUE(fetch_config_text(server.url("/hops/5")).has_value());

  struct Case {
    std::string path;
    std::string error;  // after the URL
  };
  const Case cases[] = {
      {"/missing", "Failed to fetch configuration '{}': HTTP status 404"},
      {"/over-cap", "Failed to read configuration '{}': the response is larger than 10485760 bytes"},
      {"/over-cap-unsized", "Failed to read configuration '{}': the response is larger than 10485760 bytes"},
      {"/latin1", "Failed to read configuration '{}': stream did not contain valid UTF-8"},
      {"/hops/6", "Failed to fetch configuration '{}': Number of redirects hit maximum amount"},
      {"/to-file", "Failed to fetch configuration '{}': Unsupported protocol"},
      {"/stall", "Failed to fetch configuration '{}': Timeout was reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string url = server.url(c.path);
    auto refused = fetch_config_text(url, {.time_limit = std::chrono::milliseconds(300), .ca_file = std::nullopt});
    ASSERT_FALSE(refused.has_value());
    std::string expected = c.error;
    expected.replace(expected.find("{}"), 2, url);
    EXPECT_EQ(refused.error().message, expected);
  }
}

TEST(HttpFetch, CredentialsAndQueriesNeverReachTheLog) {
  int port = 0;
  LoopbackServer server([&](const std::string& path) { return plain_answer(path, port); });
  port = server.port();
  const std::string secret_url = "http://user:secret@127.0.0.1:" + std::to_string(port) + "/missing?token=abc";
  const log::CapturingSink logs(log::Level::Trace);
  auto refused = fetch_config_text(secret_url);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Failed to fetch configuration 'http://***@127.0.0.1:" + std::to_string(port) +
                                         "/missing?***': HTTP status 404");
  // Plain http is used with a warning.
  EXPECT_EQ(logs.count("over plain http, without TLS", log::Level::Warn), 1u);
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.message.find("secret"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("abc"), std::string::npos) << r.message;
  }
}

TEST(HttpFetch, HttpsVerifiesThePeerAndNeverFallsBackToHttp) {
  int plain_port = 0;
  LoopbackServer plain([&](const std::string& path) { return plain_answer(path, plain_port); });
  plain_port = plain.port();
  LoopbackServer tls(
      [&](const std::string& path) -> Answer {
        if (path == "/config.cfg") return http_response(200, kConfig);
        if (path == "/to-http") return redirect_to(plain.url("/config.cfg"));
        if (path == "/to-https") return redirect_to("https://127.0.0.1:" + std::to_string(tls.port()) + "/config.cfg");
        return http_response(404, "");
      },
      true);
  const FetchOptions trusted{.time_limit = std::chrono::seconds(10), .ca_file = tls.cert_file()};

  // A self-signed certificate the system does not trust.
  auto untrusted = fetch_config_text(tls.url("/config.cfg"));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().message.rfind("Failed to fetch configuration '" + tls.url("/config.cfg") + "': ", 0), 0u)
      << untrusted.error().message;

  // Once trusted it serves, also across an https redirect, but not into plain http.
  auto served = fetch_config_text(tls.url("/config.cfg"), trusted);
  ASSERT_TRUE(served.has_value()) << served.error().message;
  EXPECT_EQ(*served, kConfig);
  EXPECT_TRUE(fetch_config_text(tls.url("/to-https"), trusted).has_value());
  auto downgraded = fetch_config_text(tls.url("/to-http"), trusted);
  ASSERT_FALSE(downgraded.has_value());
  EXPECT_EQ(downgraded.error().message,
            "Failed to fetch configuration '" + tls.url("/to-http") + "': Unsupported protocol");
}

TEST(HttpFetch, AHandleIsCreatedFromAUrlWhoseTextMayNotIncludeFiles) {
  int port = 0;
  LoopbackServer server([&](const std::string& path) { return plain_answer(path, port); });
  port = server.port();
  auto handle = Handle::create(server.url("/config.cfg"));
  ASSERT_TRUE(handle.has_value()) << handle.error().text();
  handle->reset();

  const std::string url = "http://me:pw@127.0.0.1:" + std::to_string(port) + "/includes";
  auto refused = Handle::create(url);
  ASSERT_FALSE(refused.has_value());
  const std::string shown = "http://***@127.0.0.1:" + std::to_string(port) + "/includes";
  EXPECT_EQ(refused.error().text().rfind("Failed to compile user config '" + shown + "': ", 0), 0u)
      << refused.error().text();
  EXPECT_EQ(refused.error().text().find("me:pw"), std::string::npos) << refused.error().text();

  auto missing = Handle::create(server.url("/missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "Failed to fetch configuration '" + server.url("/missing") + "': HTTP status 404");
}

}  // namespace
}  // namespace corvane
