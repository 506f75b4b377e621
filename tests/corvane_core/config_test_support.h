// Helpers of the configuration reader tests: compile the embedded default (or a
// variant of it) and build a Config with a user text on top.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "corvane_core/config/default_config.h"
#include "corvane_core/config/reader.h"

namespace corvane::core::testing_support {

CompiledConfig compile_default(std::string_view text = default_config_text());

Result<Config> build(std::string_view user_text, std::string_view default_text = default_config_text());

// The text with the first occurrence of `line` removed (which must be there).
std::string without(std::string text, std::string_view line);

// A user text and what it changes in Config{} (the defaults), for the KeyValues tables.
struct ValueCase {
  const char* name;
  std::string user;
  std::function<void(Config&)> expect;
};
void PrintTo(const ValueCase& c, std::ostream* os);
class KeyValues : public ::testing::TestWithParam<ValueCase> {};

// A user text and the message that ends its build, for the KeyFailures tables.
struct FailureCase {
  const char* name;
  std::string user;
  std::string message;
  // Line removed from the default text, for keys that must be missing from both.
  std::string drop_from_default = "";
};
void PrintTo(const FailureCase& c, std::ostream* os);
class KeyFailures : public ::testing::TestWithParam<FailureCase> {};

}  // namespace corvane::core::testing_support
