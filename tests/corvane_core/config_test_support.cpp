/*
 * Compiles configuration texts, builds a Config from them and runs the table-driven tests over
 * ValueCase and FailureCase. The user text and the default text are compiled separately and then
 * joined by build_config; a success is compared with Config{} after the case's edits, a failure by
 * its exact message. A listener puts the configured log level back after each test.
 */
#include "config_test_support.h"

#include <optional>

#include <gtest/gtest.h>

#include "corvane_core/log.h"

namespace corvane::core::testing_support {

CompiledConfig compile_default(std::string_view text) {
  auto compiled = CompiledConfig::compile(text, ".", {.warn_unused = false});
  EXPECT_TRUE(compiled) << compiled.error().message;
  return std::move(*compiled);
}

Result<Config> build(std::string_view user_text, std::string_view default_text) {
  CompiledConfig defaults = compile_default(default_text);
  auto user = compile_user_config_text(user_text, ".", {});
  EXPECT_TRUE(user) << user.error().message;
  return build_config(defaults, *user);
}

std::string without(std::string text, std::string_view line) {
  const auto at = text.find(line);
  EXPECT_NE(at, std::string::npos) << line;
  // Passing npos to erase would throw std::out_of_range; with the guard, a missing line is a
  // reported failure and the text comes back unchanged.
  if (at != std::string::npos) text.erase(at, line.size());
  return text;
}

void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

TEST_P(KeyValues, StoreTheConvertedValue) {
  const ValueCase& c = GetParam();
  auto config = build(c.user);
  ASSERT_TRUE(config) << config.error().message;
  Config expected;
  c.expect(expected);
  EXPECT_EQ(*config, expected);
}

TEST_P(KeyFailures, EndTheBuildWithTheMessage) {
  const FailureCase& c = GetParam();
  std::string defaults(default_config_text());
  if (!c.drop_from_default.empty()) defaults = without(defaults, c.drop_from_default);
  auto config = build(c.user, defaults);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message, c.message);
}

namespace {

// Every build hands output.terminal.log_level to the logging facade; each test
// gets the configured level back as it found it, so no test sees another's level.
class ConfiguredLevelGuard : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { saved_ = log::configured_level(); }
  void OnTestEnd(const ::testing::TestInfo&) override {
    // An empty value means no level was configured before the test, so it is cleared rather than
    // set.
    if (saved_) {
      (void)log::set_configured_level(*saved_);
    } else {
      log::clear_configured_level();
    }
  }
  std::optional<std::string> saved_;
};

// Static initialisation registers the guard before the tests start; the listener list takes
// ownership of the pointer.
[[maybe_unused]] const bool kGuardInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ConfiguredLevelGuard);
  return true;
}();

}  // namespace
}  // namespace corvane::core::testing_support
