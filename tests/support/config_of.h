// A Config built the way the handle builds it, for tests.
#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "corvane_core/config/default_config.h"
#include "corvane_core/config/reader.h"

namespace corvane::fixtures {

// The embedded default with `user` on top.
inline core::Config config_of(std::string_view user) {
  auto defaults = core::CompiledConfig::compile(core::default_config_text(), ".", {.warn_unused = false});
  EXPECT_TRUE(defaults.has_value());
  auto compiled = core::compile_user_config_text(user, ".", {});
  EXPECT_TRUE(compiled.has_value()) << compiled.error().message;
  auto config = core::build_config(*defaults, *compiled);
  EXPECT_TRUE(config.has_value()) << config.error().message;
  return *config;
}

}  // namespace corvane::fixtures
