#include "corvane_core/log.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "corvane_core/result.h"

namespace corvane {
namespace {

struct Counted {
  int* formats;
};

}  // namespace
}  // namespace corvane

template <>
struct fmt::formatter<corvane::Counted> : fmt::formatter<int> {
  auto format(const corvane::Counted& c, format_context& ctx) const {
    ++*c.formats;
    return fmt::formatter<int>::format(0, ctx);
  }
};

namespace corvane {
namespace {

TEST(Log, OffByDefaultAndFormatsOnlyWhenEnabled) {
  ASSERT_EQ(log::max_level(), log::Level::Off);
  int formats = 0;
  CORVANE_LOG_ERROR("corvane", "{}", Counted{&formats});
  EXPECT_EQ(formats, 0);
  {
    log::CapturingSink sink(log::Level::Warn);
    CORVANE_LOG_WARN("corvane_sync", "queue {}", Counted{&formats});
    CORVANE_LOG_INFO("corvane_sync", "hidden {}", Counted{&formats});
    EXPECT_EQ(formats, 1);
    auto records = sink.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, "corvane_sync");
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].message, "queue 0");
  }
  EXPECT_EQ(log::max_level(), log::Level::Off);
}

TEST(Log, LevelWordsEnvironmentAndConfiguredLevel) {
  EXPECT_EQ(log::parse_level("TRACE"), log::Level::Trace);
  EXPECT_EQ(log::parse_level("warn"), log::Level::Warn);
  EXPECT_FALSE(log::parse_level("loud").has_value());
  // The test stands in for a user who set the variable before the process started.
  log::clear_configured_level();
  setenv(log::kLevelVariable, "debug", 1);
  log::refresh_level();
  EXPECT_EQ(log::max_level(), log::Level::Debug);
  // The user's variable wins over a configured level.
  ASSERT_TRUE(log::set_configured_level("Error"));
  EXPECT_EQ(log::max_level(), log::Level::Debug);  // setting it changes no maximum level by itself
  log::refresh_level();
  EXPECT_EQ(log::max_level(), log::Level::Debug);
  // Without the variable, the configured level decides.
  unsetenv(log::kLevelVariable);
  log::refresh_level();
  EXPECT_EQ(log::max_level(), log::Level::Error);
  ASSERT_TRUE(log::set_configured_level("loud"));
  EXPECT_EQ(log::requested_level(), log::Level::Info);
  log::clear_configured_level();
  EXPECT_EQ(log::requested_level(), log::Level::Info);
  log::set_max_level(log::Level::Off);
}

TEST(Result, FailAndWrap) {
  core::Result<int> r = core::fail("bad {}", 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "bad 3");
  core::Result<int> w = core::wrap(r.error(), "Failed to build configuration: {}");
  EXPECT_EQ(w.error().message, "Failed to build configuration: bad 3");
}

core::Result<int> half(int n) {
  if (n % 2 != 0) return core::fail("{} is odd", n);
  return n / 2;
}

// Halves twice; the first odd value ends it with that value's error.
core::Result<int> quarter(int n) {
  CORVANE_TRY_ASSIGN(const int h, half(n));
  CORVANE_TRY_ASSIGN(int q, half(h));
  return q;
}

core::Status check_even(core::Result<int>& kept) {
  CORVANE_TRY(kept);
  return {};
}

TEST(Result, TryPassesTheFirstErrorUpAndAssignsValues) {
  EXPECT_EQ(quarter(12), 3);
  ASSERT_FALSE(quarter(6));
  EXPECT_EQ(quarter(6).error().message, "3 is odd");
  EXPECT_EQ(quarter(5).error().message, "5 is odd");

  // A named result is copied, not moved from.
  core::Result<int> odd = half(7);
  ASSERT_FALSE(check_even(odd));
  EXPECT_EQ(check_even(odd).error().message, "7 is odd");
  EXPECT_EQ(odd.error().message, "7 is odd");
}

}  // namespace
}  // namespace corvane
