#include "corvane_core/config_language.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane_core/log.h"

namespace corvane::core {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

CompiledConfig compile_ok(std::string_view text) {
  auto compiled = CompiledConfig::compile(text, ".", {.warn_unused = false});
  EXPECT_TRUE(compiled.has_value()) << (compiled ? "" : compiled.error().message);
  if (!compiled) std::abort();
  return std::move(*compiled);
}

Value get_ok(const CompiledConfig& config, std::string_view key) {
  auto value = config.get(key);
  EXPECT_TRUE(value.has_value());
  EXPECT_TRUE(value->has_value()) << "key " << key << " not assigned";
  if (!value || !*value) std::abort();
  return **value;
}

TEST(ConfigLanguage, AssignmentsBlocksAndDottedNamesAreOneKeySpace) {
  auto config = compile_ok(
      "top = 1\n"
      "registration {\n"
      "  map { resolution = 50cm }\n"
      "  max_iter = 4\n"
      "}\n"
      "lidar.qos.reliability = Reliable\n"
      "lidar { qos { depth = 5 } }\n");
  EXPECT_EQ(get_ok(config, "top"), Value::integer(1));
  EXPECT_EQ(get_ok(config, "registration.map.resolution"), Value::length(0.5));
  EXPECT_EQ(get_ok(config, "registration.max_iter"), Value::integer(4));
  EXPECT_EQ(get_ok(config, "lidar.qos.reliability"), Value::string("Reliable"));
  auto lidar = config.narrow("lidar");
  EXPECT_EQ(**lidar.get("qos.depth"), Value::integer(5));
  EXPECT_EQ(**lidar.narrow("qos").get("reliability"), Value::string("Reliable"));
  EXPECT_FALSE(config.get("registration.map")->has_value());
}

}  // namespace
}  // namespace corvane::core
