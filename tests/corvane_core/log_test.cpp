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

TEST(Log, LevelWordsAndEnvironment) {
  EXPECT_EQ(log::parse_level("TRACE"), log::Level::Trace);
  EXPECT_EQ(log::parse_level("warn"), log::Level::Warn);
  EXPECT_FALSE(log::parse_level("loud").has_value());
  setenv(log::kLevelVariable, "debug", 1);
  log::refresh_level_from_environment();
  EXPECT_EQ(log::max_level(), log::Level::Debug);
  unsetenv(log::kLevelVariable);
  log::set_max_level(log::Level::Off);
}

TEST(Result, FailAndWrap) {
  core::Result<int> r = core::fail("bad {}", 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "bad 3");
  core::Result<int> w = core::wrap(r.error(), "Failed to build configuration: {}");
  EXPECT_EQ(w.error().message, "Failed to build configuration: bad 3");
}

}  // namespace
}  // namespace corvane
