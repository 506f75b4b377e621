/*
 * Compiles short configuration texts with `CompiledConfig::compile` and checks what comes out:
 * typed values, key order, tags, unused-key warnings or the exact wording of an error. Most tests
 * go through a few helpers that either unwrap a compiled result or return its error message, so a
 * test body is mainly text on one side and expectation on the other. Include tests work on real
 * files in a temporary directory that the fixture creates and removes around each test. Warning
 * tests depend on object lifetime, because the records appear when a configuration is destroyed.
 * The last group feeds very deep, self-multiplying and randomly damaged texts, which must end in
 * an ordinary result or error.
 */
#include "corvane_core/config_language/config_language.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane_core/config/default_config.h"
#include "corvane_core/log.h"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Warnings are off so that keys a test leaves unread do not log when the result is destroyed. The
// name `test.conf` is what the position checks expect in messages such as `test.conf:2:13`.
Result<CompiledConfig> compile(std::string_view text) {
  return CompiledConfig::compile(text, ".", {.warn_unused = false, .file_name = "test.conf"});
}

// Reports a text that does not compile as a non-fatal failure, since the fatal assertions need a
// void function. The caller then goes on with an empty configuration, which relies on the empty
// text compiling.
CompiledConfig compile_ok(std::string_view text) {
  auto compiled = compile(text);
  if (!compiled) {
    ADD_FAILURE() << "does not compile: " << text << "\n" << compiled.error().message;
    return std::move(*compile(""));
  }
  return std::move(*compiled);
}

// The value of `x` in a text that assigns it.
std::optional<Value> value_of(std::string_view text, std::string_view key = "x") {
  // A lookup has two layers: the outer result fails for a malformed key, the inner optional is
  // empty for an absent one. Both come back as nullopt, but only the first is recorded as a
  // failure here.
  CompiledConfig config = compile_ok(text);
  auto value = config.get(key);
  EXPECT_TRUE(value.has_value());
  return value ? *value : std::nullopt;
}

// Returns an empty string when the text compiles, so the caller's matcher has something to compare
// and the absent error is not touched.
std::string compile_error(std::string_view text) {
  auto compiled = compile(text);
  EXPECT_FALSE(compiled.has_value()) << "compiles: " << text;
  return compiled ? std::string() : compiled.error().message;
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
  EXPECT_EQ(config.get("top")->value(), Value::integer(1));
  EXPECT_EQ(config.get("registration.map.resolution")->value(), Value::length(0.5));
  EXPECT_EQ(config.get("registration.max_iter")->value(), Value::integer(4));
  // A view resolves names relative to its block, and narrowing can be repeated. `qos.depth` under
  // `lidar` is the key `lidar.qos.depth`, whether the text wrote it dotted or with nested braces.
  ConfigView lidar = config.narrow("lidar");
  EXPECT_EQ(lidar.get("qos.depth")->value(), Value::integer(5));
  EXPECT_EQ(lidar.narrow("qos").get("reliability")->value(), Value::string("Reliable"));
  EXPECT_EQ(config.narrow("lidar.qos").block_path(), "lidar.qos");
  EXPECT_FALSE(config.get("registration.map")->has_value());  // a block is not a value
  EXPECT_FALSE(config.get("absent")->has_value());
  // Keys come in the order the text assigns them, as full dotted names. The blocks themselves are
  // not listed.
  EXPECT_THAT(config.keys(), ElementsAre("top", "registration.map.resolution", "registration.max_iter",
                                         "lidar.qos.reliability", "lidar.qos.depth"));
}

TEST(ConfigLanguage, NumbersAndUnits) {
  struct Case {
    const char* written;
    Value expected;
  };
  // Lengths are held in metres and durations in seconds. Unit names are case sensitive: `20ms` is
  // 0.02 s but `20Ms` is 2e7 s, and `1M` is a nautical mile of 1852 m. Scaled expectations are
  // written as products, such as 50 * 0.01, to follow the conversion.
  const Case cases[] = {
      {"262144", Value::integer(262144)},
      {"-7", Value::integer(-7)},
      {"+7", Value::integer(7)},
      {"9223372036854775807", Value::integer(INT64_MAX)},
      {"-9223372036854775808", Value::integer(INT64_MIN)},
      {"262144.0", Value::floating(262144.0)},
      {"-6.253", Value::floating(-6.253)},
      {"0.001", Value::floating(0.001)},
      {"50cm", Value::length(50 * 0.01)},
      {"0.5m", Value::length(0.5)},
      {"-6.253mm", Value::length(-6.253 * 0.001)},
      {"1M", Value::length(1852.0)},
      {"2km", Value::length(2000.0)},
      {"3\u00B5m", Value::length(3e-6)},  // micro sign
      {"3\u03BCm", Value::length(3e-6)},  // Greek mu
      {"3\u00B5", Value::length(3e-6)},
      {"4microns", Value::length(4e-6)},
      {"1\u00C5", Value::length(1e-10)},
      {"1\u00E5ngstr\u00F6m", Value::length(1e-10)},
      {"2a\u2080", Value::length(2 * 5.29177210903e-11)},
      {"1l.y.", Value::length(9.46073e15)},
      {"1nautical_mile", Value::length(1852.0)},
      {"12in", Value::length(12 * 0.0254)},
      {"2dam", Value::length(20.0)},
      {"20ms", Value::duration(20 * 0.001)},
      {"20Ms", Value::duration(2e7)},
      {"5\u00B5s", Value::duration(5e-6)},
      {"1.5min", Value::duration(90.0)},
      {"2h", Value::duration(7200.0)},
      {"1d", Value::duration(86400.0)},
      {"1a", Value::duration(31536000.0)},
      {"3das", Value::duration(30.0)},
      {"1years_tropical", Value::duration(31556930.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    std::optional<Value> value = value_of(std::string("x = ") + c.written);
    ASSERT_TRUE(value.has_value());
    // The kind is compared first because the conversion below folds floats, lengths and durations
    // into one double, where 2 m and 2 s would look equal.
    EXPECT_EQ(value->kind(), c.expected.kind());
    // Integers are compared as they are: INT64_MAX has no exact double, so a detour through
    // floating point could hide an error of one.
    if (c.expected.is(ValueKind::Integer)) {
      EXPECT_EQ(*value, c.expected);
    } else {
      // NAN stands for a value that none of the three accessors accepts. It equals nothing, itself
      // included, so such a case fails instead of matching by chance.
      const double expected =
          c.expected.as_float().value_or(c.expected.as_length().value_or(c.expected.as_duration().value_or(NAN)));
      const double got = value->as_float().value_or(value->as_length().value_or(value->as_duration().value_or(NAN)));
      EXPECT_DOUBLE_EQ(got, expected);
    }
  }
  // Integers and floats stay different kinds; accessors do not convert.
  EXPECT_FALSE(value_of("x = 10")->as_float().has_value());
  EXPECT_FALSE(value_of("x = 10.0")->as_integer().has_value());
  EXPECT_FALSE(value_of("x = 10m")->as_float().has_value());
}

TEST(ConfigLanguage, MalformedNumbersDoNotCompile) {
  struct Case {
    std::string text;
    const char* detail;
  };
  // There is no exponent notation, so in `1e400` the `e` is read as a unit. 9223372036854775808
  // fits only with a minus sign, as INT64_MIN. The `Ym` case has a number that fits a double,
  // 1e300, and overflows only when scaled by 1e24. The last long case is too small rather than too
  // large: it is refused instead of being rounded to zero.
  const Case cases[] = {
      {"x = 50 cm", "without a blank: 50cm"},
      {"x = 5furlong", "unknown unit 'furlong'"},
      {"x = 9223372036854775808", "does not fit a signed 64-bit integer"},
      {"x = -", "expected a number after the sign"},
      {"x = 1.", "expected the end of the line, found '.'"},
      {"x = 1e400", "unknown unit 'e'"},
      {"x = 1" + std::string(300, '0') + "Ym", "out of the range of a 64-bit float"},
      {"x = 1" + std::string(400, '0') + ".0", "out of the range of a 64-bit float"},
      {"x = 0." + std::string(400, '0') + "1", "out of the range of a 64-bit float"},
      {"x = 1m2", "found the number '2'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string message = compile_error(c.text);
    EXPECT_THAT(message, StartsWith("The configuration code could not be parsed."));
    EXPECT_THAT(message, HasSubstr(c.detail));
  }
}

TEST(ConfigLanguage, Ranges) {
  auto config = compile_ok(
      "full = ..\n"
      "from = 2m..\n"
      "to = ..2m\n"
      "both = 1m..3m\n"
      "ints = 10..42\n"
      "floats = 0.0..1.0\n"
      "years = 1l.y...2l.y.\n"
      "negative = -3s..-1s\n");
  // The value is kept in a local so that the pointer from `as_range()` is used while its owner is
  // alive.
  const Value full_value = config.get("full")->value();
  const Range* full = full_value.as_range();
  ASSERT_NE(full, nullptr);
  EXPECT_TRUE(full->full());
  EXPECT_EQ(config.get("from")->value(), Value::range(Value::length(2.0), std::nullopt));
  EXPECT_EQ(config.get("to")->value(), Value::range(std::nullopt, Value::length(2.0)));
  EXPECT_EQ(config.get("both")->value(), Value::range(Value::length(1.0), Value::length(3.0)));
  EXPECT_EQ(config.get("ints")->value(), Value::range(Value::integer(10), Value::integer(42)));
  EXPECT_EQ(config.get("floats")->value(), Value::range(Value::floating(0.0), Value::floating(1.0)));
  // In `1l.y...2l.y.` the first of the three dots belongs to the unit and the other two are the
  // range operator, so the unit has to be matched in full before the operator is looked for.
  EXPECT_EQ(config.get("years")->value(), Value::range(Value::length(9.46073e15), Value::length(2 * 9.46073e15)));
  EXPECT_EQ(config.get("negative")->value(), Value::range(Value::duration(-3.0), Value::duration(-1.0)));

  // An integer bound is not promoted to match a float bound, whichever side it is on.
  for (const char* text : {"range = 1..2.5", "range = 1.5..2"}) {
    EXPECT_THAT(compile_error(text), StartsWith("Cannot create a range between an integer and a float.\n"));
  }
}

TEST(ConfigLanguage, StringsWordsAndReferences) {
  // A bare word is looked up among the keys assigned so far and copies that key's value; if there
  // is none, the word itself becomes a string. The order of these lines therefore matters.
  auto config = compile_ok(
      "a = NoTimestamp\n"
      "b = \"NoTimestamp\"\n"
      "empty = \"\"\n"
      "verbatim = \"C:\\new # not a comment\"\n"
      "flag = true\n"
      "off = false\n"
      "distance = 3m\n"
      "copy = distance\n"
      "later = after\n"
      "after = 1\n"
      "section { inner = 2 }\n"
      "block_word = section\n"
      "dotted = section.inner\n"
      "file = p\"calib/imu.yaml\"\n");
  EXPECT_EQ(config.get("a")->value(), Value::string("NoTimestamp"));
  EXPECT_EQ(config.get("a")->value(), config.get("b")->value());
  EXPECT_EQ(config.get("empty")->value(), Value::string(""));
  // Quoted text has no escapes: the backslash and the `n` after it stay two characters, and `#`
  // inside quotes starts no comment.
  EXPECT_EQ(config.get("verbatim")->value(), Value::string("C:\\new # not a comment"));
  EXPECT_EQ(config.get("flag")->value(), Value::boolean(true));
  EXPECT_EQ(config.get("off")->value(), Value::boolean(false));
  EXPECT_EQ(config.get("copy")->value(), Value::length(3.0));              // an earlier key's value
  EXPECT_EQ(config.get("later")->value(), Value::string("after"));         // assigned only afterwards
  EXPECT_EQ(config.get("block_word")->value(), Value::string("section"));  // a block is not a key
  EXPECT_EQ(config.get("dotted")->value(), Value::integer(2));
  // A `p"..."` literal is a kind of its own, so `as_string()` gives null for it. The path is kept
  // as written and not joined to the directory passed to compile.
  const Value file = config.get("file")->value();
  ASSERT_NE(file.as_path(), nullptr);
  EXPECT_EQ(*file.as_path(), "calib/imu.yaml");
  EXPECT_EQ(file.as_string(), nullptr);
}

TEST(ConfigLanguage, ValueAndBlockDualityRepeatedKeysAndLists) {
  // Inside brackets line ends and blank lines do not end the statement, and a comma may follow the
  // last item. A name may also hold a value and open a block at once, as `horizontal_fov` does.
  auto config = compile_ok(
      "horizontal_fov = false\n"
      "horizontal_fov { invert = false }\n"
      "x = 1\n"
      "x = 2\n"
      "coords = []\n"
      "matrix = [ [1.0, 0.0, 0.0],\n"
      "           [0.0, 1.0, 0.0],\n"
      "\n"
      "           [0.0, 0.0, 1.0] ]\n"
      "trailing = [\n"
      "  1m,\n"
      "  2m,\n"
      "]\n"
      "mixed = [NoTimestamp, \"s\", 1..2, [], true]\n");
  EXPECT_EQ(config.get("horizontal_fov")->value(), Value::boolean(false));
  EXPECT_EQ(config.get("horizontal_fov.invert")->value(), Value::boolean(false));
  // A repeated assignment replaces the earlier value.
  EXPECT_EQ(config.get("x")->value(), Value::integer(2));
  EXPECT_EQ(config.get("coords")->value(), Value::list({}));
  const Value matrix = config.get("matrix")->value();
  ASSERT_NE(matrix.as_list(), nullptr);
  ASSERT_EQ(matrix.as_list()->size(), 3u);
  EXPECT_EQ((*matrix.as_list())[1], Value::list({Value::floating(0.0), Value::floating(1.0), Value::floating(0.0)}));
  EXPECT_EQ(config.get("trailing")->value(), Value::list({Value::length(1.0), Value::length(2.0)}));
  // The bare word prints with quotes because it was stored as a string, just like `"s"`.
  EXPECT_EQ(config.get("mixed")->value().to_string(), "[\"NoTimestamp\", \"s\", 1..2, [], true]");
}

TEST(ConfigLanguage, ParseErrorShowsFileLineColumnAndCaret) {
  // A tab counts as one column: the tab is 1, `resolution` is 2 to 11, the blank is 12 and `50cm`
  // starts at 13. The caret line repeats the tab before its 11 blanks, so the caret lines up at
  // whatever width a terminal gives tabs.
  EXPECT_EQ(compile_error("a = 1\n\tresolution 50cm\n"),
            "The configuration code could not be parsed.\n"
            "  --> test.conf:2:13\n"
            "  |\n"
            "2 | \tresolution 50cm\n"
            "  | \t           ^ expected '=' or '{' after 'resolution', found the number '50cm'");
  // Columns count characters, not bytes.
  EXPECT_THAT(compile_error("s = \"\u00E5\u00E5\" ]"), HasSubstr("test.conf:1:10"));
  // A long line is cut to a window around the position.
  std::string long_line = "x = [";
  // The prefix has 5 characters and the loop adds 100000, so the last `1` is at column 100006 and
  // the unexpected `2` at 100008. The reported column refers to the whole line, not to the cut
  // window.
  for (int i = 0; i < 50000; ++i) long_line += "1,";
  long_line += "1 2]";
  const std::string cut = compile_error(long_line);
  EXPECT_LT(cut.size(), 600u);
  EXPECT_THAT(cut, HasSubstr("test.conf:1:100008"));
  EXPECT_THAT(cut, HasSubstr("1 | ...1,1,"));
  // The caret is indented by 63: three for the leading dots and 60 for the characters kept before
  // the position.
  EXPECT_THAT(cut, HasSubstr(",1,1 2]\n  | " + std::string(63, ' ') + "^ expected"));
  // Raw bytes of a hostile text never reach the report.
  EXPECT_THAT(compile_error("x = \x1B[2J\xFF"), HasSubstr("1 | x = ?[2J?\n"));

  struct Case {
    const char* text;
    const char* detail;
  };
  const Case cases[] = {
      {"a {\n b = 1\n", "expected '}' to close the block opened at test.conf:1:3"},
      {"}", "found '}' with no open block"},
      {"x = [1, 2", "expected ']' to close the list opened at test.conf:1:5"},
      {"x = [1 2]", "expected ',' or ']' in the list"},
      {"x =", "expected a value, found the end of the text"},
      {"x = 1 y = 2", "expected the end of the line, found the name 'y'"},
      {"= 3", "expected a name"},
      {"a. = 3", "expected a name after '.'"},
      {"s = \"open\n", "not closed on its line"},
      {"x = 1 ; y", "unexpected ';'"},
      {"x = \x01", "unexpected the control character U+0001"},
      {"x = \xC3\x28", "not valid UTF-8"},
      {"x = \u00E5", "unexpected '\u00E5'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(compile_error(c.text), HasSubstr(c.detail));
  }
}

TEST(ConfigLanguage, TagsNameTheFollowingStatement) {
  // A tag on a comment line of its own attaches to the next statement, be it a block or an
  // assignment, under that statement's full dotted key. Blanks around it are dropped, a comment
  // behind a value gives no tag, and a tag with nothing after it keeps an empty key.
  auto config = compile_ok(
      "# plain comment\n"
      "# @recommended\n"
      "registration {\n"
      "  #   @recommended  \n"
      "  map.resolution = 1m # @not-a-tag\n"
      "}\n"
      "# @dangling\n");
  ASSERT_EQ(config.tags().size(), 3u);
  EXPECT_EQ(config.tags()[0].name, "recommended");
  EXPECT_EQ(config.tags()[0].key, "registration");
  EXPECT_EQ(config.tags()[1].key, "registration.map.resolution");
  EXPECT_EQ(config.tags()[2].name, "dangling");
  EXPECT_EQ(config.tags()[2].key, "");
}

TEST(ConfigLanguage, KeyNamesAreChecked) {
  auto config = compile_ok("a.b = 1");
  // A malformed name is an error of the lookup itself, unlike a well-formed name that is absent,
  // which succeeds with an empty optional. A typing mistake in a key thus does not pass for a
  // missing setting.
  for (const char* bad : {"", "a..b", ".a", "a.", "a b", "a-b"}) {
    auto value = config.get(bad);
    EXPECT_FALSE(value.has_value()) << bad;
  }
  EXPECT_THAT(config.get("a..b").error().message, HasSubstr("'a..b'"));
}

TEST(ConfigUnusedKeys, ReleaseWarnsOncePerAssignedKeyNeverLookedUp) {
  // The sink is declared outside the inner block because the warnings are emitted when the
  // configuration is destroyed at the end of that block, and the records are read after it.
  log::CapturingSink sink(log::Level::Warn);
  {
    auto config = CompiledConfig::compile(
        "registration { map { resolution = 1m\n foo = 1 } }\n"
        "read = 1\nread = 2\nmarked = 3\nabsent_read = 4\nunused = 5\nunused = 6\n",
        ".");
    ASSERT_TRUE(config.has_value());
    ConfigView map = config->narrow("registration.map");
    EXPECT_TRUE(map.get("resolution").has_value());
    // One lookup covers both assignments of `read`, since use is tracked by key and not by
    // statement.
    EXPECT_TRUE(config->get("read").has_value());
    config->mark_used("marked");
    EXPECT_FALSE(map.get("not_there")->has_value());  // marks the absent key; harmless
    // Narrowing needs no existing block. This marks `absent.read.x`, which is unrelated to
    // `absent_read`, so that key must still be listed as unused.
    config->narrow("absent").narrow("read").mark_used("x");
    // A key assigned twice is listed once, and the order follows the text.
    EXPECT_THAT(config->unused_keys(), ElementsAre("registration.map.foo", "absent_read", "unused"));
    // Moving hands over the duty to warn. Both objects are destroyed at the end of this block, so
    // a moved-from object that still warned would give more than the three records checked below.
    CompiledConfig moved = std::move(*config);  // the moved-from object never warns
    EXPECT_EQ(sink.records().size(), 0u);
  }
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "Variable 'registration.map.foo' was never used.");
  EXPECT_EQ(records[0].target, "corvane_core::config");
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[1].message, "Variable 'absent_read' was never used.");
  EXPECT_EQ(records[2].message, "Variable 'unused' was never used.");
}

TEST(ConfigUnusedKeys, NoRecordWithTheWarningOff) {
  log::CapturingSink sink(log::Level::Warn);
  {
    // Three ways to stay silent: the option off from the start, the option switched off after
    // compiling, and no keys to report.
    auto off = CompiledConfig::compile("a = 1", ".", {.warn_unused = false});
    auto switched = CompiledConfig::compile("b = 1", ".");
    auto empty = CompiledConfig::compile("", ".");
    ASSERT_TRUE(off && switched && empty);
    EXPECT_TRUE(switched->warn_unused());
    // The switch takes effect although compilation is over, because it is consulted when the
    // object is released.
    switched->set_warn_unused(false);
  }
  EXPECT_EQ(sink.records().size(), 0u);
}

// Gives each test its own directory on disk and compiles a main text held in memory as if it stood
// in that directory.
class ConfigIncludes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run in parallel out of each other's
    // directory.
    dir_ = fs::temp_directory_path() / ("corvane_config_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a directory left by an interrupted earlier run may still be
    // there.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The error-code overloads do not throw on file system errors. This matters because
    // `secret.conf` exists in only one of the tests, and changing its permissions fails in the
    // others.
    std::error_code ec;
    fs::permissions(dir_ / "secret.conf", fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  void write(const fs::path& relative, std::string_view text) {
    fs::create_directories((dir_ / relative).parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before anything includes it.
    std::ofstream(dir_ / relative) << text;
  }
  Result<CompiledConfig> compile_in_dir(std::string_view text, bool allow_includes = true) {
    // `main.conf` is only a name for reports and is never written to disk. Relative includes of
    // the main text resolve against `dir_`.
    return CompiledConfig::compile(text, dir_,
                                   {.warn_unused = false, .allow_includes = allow_includes, .file_name = "main.conf"});
  }

  fs::path dir_;
};

TEST_F(ConfigIncludes, AssignmentsJoinAndPathsResolveAgainstTheIncludingFile) {
  write("common.conf", "shared = 1\noverridden = 1\ninclude \"sub/deeper.conf\"\n");
  write("sub/deeper.conf", "deep = 2\ninclude p\"leaf.conf\"\n");  // relative to sub/
  // `distance` is assigned in the main text, two files up. An included file sees the keys assigned
  // before its include statement, so `leaf` becomes 3 m.
  write("sub/leaf.conf", "leaf = distance\n");
  write("block.conf", "resolution = 50cm\n");
  // The second `overridden` wins because it follows the include. An include inside a block puts
  // the file's keys under that block, giving `registration.map.resolution`, and an absolute path
  // is accepted as well.
  auto config = compile_in_dir(
      "distance = 3m\n"
      "include \"common.conf\"\n"
      "overridden = 2\n"
      "registration.map { include \"" +
      (dir_ / "block.conf").string() + "\" }\n");
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(config->get("shared")->value(), Value::integer(1));
  EXPECT_EQ(config->get("overridden")->value(), Value::integer(2));
  EXPECT_EQ(config->get("deep")->value(), Value::integer(2));
  EXPECT_EQ(config->get("leaf")->value(), Value::length(3.0));
  EXPECT_EQ(config->get("registration.map.resolution")->value(), Value::length(0.5));
  // `include` followed by '=' is an ordinary key.
  auto plain = compile_in_dir("include = 1");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->get("include")->value(), Value::integer(1));
}

TEST_F(ConfigIncludes, ErrorsNameTheFile) {
  write("sub/x.conf", "");
  write("self.conf", "include \"self.conf\"\n");
  // Together these two files form a longer cycle: the main text includes a, a includes b, and b
  // includes a again. The error names `a.conf`, the file entered for the second time.
  write("a.conf", "include \"b.conf\"\n");
  write("b.conf", "include \"a.conf\"\n");
  write("broken.conf", "ok = 1\nbad = \n");
  const std::string d = dir_.string();
  struct Case {
    std::string text;
    std::string message;
  };
  // `/dev/zero` is neither a directory nor a regular file, and reading it to the end would never
  // finish. `broken.conf` appears twice to check two parts of one message: the position in the
  // included file, where the value is missed at column 7 after `bad = `, and the place of the
  // include.
  const Case cases[] = {
      {"include \"missing.conf\"", "Could not find file: " + d + "/missing.conf\n"},
      {"include \"sub\"", "File is a directory: " + d + "/sub\n"},
      {"include \"/dev/zero\"", "Unexpected error for file: /dev/zero\n"},
      {"include \"self.conf\"", "Include cycle: file " + d + "/self.conf includes itself."},
      {"include \"a.conf\"", "Include cycle: file " + d + "/a.conf includes itself."},
      {"include \"broken.conf\"", "--> " + d + "/broken.conf:2:7"},
      {"include \"broken.conf\"", "(included from main.conf:1:1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto config = compile_in_dir(c.text);
    ASSERT_FALSE(config.has_value());
    EXPECT_THAT(config.error().message, HasSubstr(c.message));
  }
  // With an empty directory there is nothing to resolve a relative path against, which is reported
  // before the file is looked for.
  auto no_parent = CompiledConfig::compile("include \"x.conf\"", "", {});
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_THAT(no_parent.error().message, StartsWith("Can not get parent directory of file.\n"));
}

TEST_F(ConfigIncludes, UnreadableFile) {
  // Root bypasses the permission bits, so the file would be read and the expected error would not
  // occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write("secret.conf", "a = 1\n");
  fs::permissions(dir_ / "secret.conf", fs::perms::none);
  auto config = compile_in_dir("include \"secret.conf\"");
  ASSERT_FALSE(config.has_value());
  EXPECT_THAT(config.error().message, StartsWith("No permission to read file: " + (dir_ / "secret.conf").string()));
}

TEST_F(ConfigIncludes, DepthIsLimited) {
  // Writes f0 to f29, each including the next, with f30 as the end of the chain.
  for (int i = 0; i < 30; ++i)
    write("f" + std::to_string(i) + ".conf", "include \"f" + std::to_string(i + 1) + ".conf\"\n");
  write("f30.conf", "end = 1\n");
  // f0 counts as the first file, so f15 is the sixteenth and f16 the one refused. The later chain
  // from f20 to f30 has 11 files and stays within the limit.
  auto config = compile_in_dir("include \"f0.conf\"");
  ASSERT_FALSE(config.has_value());
  EXPECT_THAT(config.error().message,
              HasSubstr("Include depth limit of 16 files exceeded by file: " + dir_.string() + "/f16.conf"));
  // A chain within the limit compiles.
  auto shallow = compile_in_dir("include \"f20.conf\"");
  ASSERT_TRUE(shallow.has_value()) << shallow.error().message;
  EXPECT_EQ(shallow->get("end")->value(), Value::integer(1));
}

TEST_F(ConfigIncludes, DisabledIncludesFailAtTheStatement) {
  write("other.conf", "a = 1\n");
  // The included file exists, so the failure can come only from the switch. The two leading blanks
  // put the statement at column 3.
  auto config = compile_in_dir("x = 1\n  include \"other.conf\"\n", false);
  ASSERT_FALSE(config.has_value());
  EXPECT_THAT(config.error().message,
              StartsWith("Includes are disabled for this configuration text: cannot include 'other.conf'.\n"));
  EXPECT_THAT(config.error().message, HasSubstr("main.conf:2:3"));
}

TEST(ConfigHostileInput, DeepNestingIsAnErrorNotACrash) {
  // Far more levels than a recursive parser could follow on an ordinary stack, so the limit has to
  // act on the way down.
  const std::size_t depth = 200000;
  std::string lists = "x = " + std::string(depth, '[') + std::string(depth, ']');
  EXPECT_THAT(compile_error(lists), HasSubstr("nest deeper than 64 levels"));
  std::string blocks;
  // These blocks are never closed. The depth error has to come first, before the end of the text
  // is reached and the missing braces are noticed.
  for (std::size_t i = 0; i < depth; ++i) blocks += "a {";
  EXPECT_THAT(compile_error(blocks), HasSubstr("nest deeper than 64 levels"));
  // Blocks and lists count together.
  std::string mixed;
  // 40 blocks and 30 lists are each below the limit of 64 but make 70 together.
  for (int i = 0; i < 40; ++i) mixed += "a {\n";
  mixed += "x = " + std::string(30, '[') + std::string(30, ']') + "\n";
  for (int i = 0; i < 40; ++i) mixed += "}\n";
  EXPECT_THAT(compile_error(mixed), HasSubstr("nest deeper than 64 levels"));
  std::string within;
  // 32 blocks and 32 lists make exactly 64, which is still allowed.
  for (int i = 0; i < 32; ++i) within += "a {\n";
  within += "x = " + std::string(32, '[') + std::string(32, ']') + "\n";
  for (int i = 0; i < 32; ++i) within += "}\n";
  EXPECT_TRUE(compile(within).has_value());
}

// A bare word copies an earlier key's value, so a short text could otherwise nest a
// value past the limit or multiply it beyond any memory.
TEST(ConfigHostileInput, ReferencesCannotBuildDeepOrHugeValues) {
  std::string chain = "a0 = [1]\n";
  // Each line writes a single bracket pair, but a copy brings its own depth along: a0 is 1 deep
  // and a63 is 64 deep, so a64 is the first to exceed the limit. Counting brackets in the text
  // alone would miss this.
  for (int i = 1; i < 100; ++i) chain += fmt::format("a{} = [a{}]\n", i, i - 1);
  EXPECT_THAT(compile_error(chain), HasSubstr("nest deeper than 64 levels"));
  // Within a block the block counts too: 60 blocks around a 5-deep copy is too deep.
  std::string in_blocks = "v = [[[[[1]]]]]\n";
  for (int i = 0; i < 60; ++i) in_blocks += "a {\n";
  in_blocks += "x = v\n";
  for (int i = 0; i < 60; ++i) in_blocks += "}\n";
  EXPECT_THAT(compile_error(in_blocks), HasSubstr("nest deeper than 64 levels"));

  // Builds a list that repeats one item 16 times, so each level of references multiplies the size
  // by 16.
  auto fan_out = [](const std::string& item) {
    std::string list = "[" + item;
    for (int k = 1; k < 16; ++k) list += ", " + item;
    return list + "]";
  };
  std::string wide = "b0 = " + fan_out("1") + "\n";
  // b0 holds 16 items and b4 would hold 16^5, or 1048576, from five short lines. Nesting is only 5
  // deep, so the depth limit does not help and the copied amount needs a limit of its own.
  for (int i = 1; i < 5; ++i) wide += fmt::format("b{} = {}\n", i, fan_out(fmt::format("b{}", i - 1)));
  EXPECT_THAT(compile_error(wide), HasSubstr("copy more than"));

  // Ordinary copies still work.
  auto config = compile_ok("m = [[1.0, 0.0], [0.0, 1.0]]\nn = [m, m]\nk = n\n");
  EXPECT_EQ(config.get("k")->value(), config.get("n")->value());
  EXPECT_EQ(config.get("n")->value(), Value::list({config.get("m")->value(), config.get("m")->value()}));
}

TEST(ConfigHostileInput, MutatedTextsNeverCrash) {
  // Touches many constructs at once, so that small edits land in different parts of the parser.
  // Its last line includes a file that is not there, so an edit has to remove or disarm that line
  // before the text can compile.
  const std::string seed_text =
      "# @recommended\n"
      "registration {\n"
      "  map { resolution = 50cm\n capacity = 262144\n resolution.type = Single }\n"
      "  max_iter = 4\n"
      "}\n"
      "preprocessing.filter.bounding_box.x = -1m..3m\n"
      "preprocessing.filter.horizontal_fov { degrees = 10..42\n forward = [1.0, 0.0] }\n"
      "coords = [[1m, 2m], [3.5\u00B5m, 4l.y.]]\n"
      "name = \"/dev/ttyUSB0\"\nfile = p\"a/b\"\ncopy = name\nrange = ..\ninclude \"nowhere.conf\"\n";
  const std::string default_text(default_config_text());
  // The default text must compile unchanged, or it would be a poor source of nearly valid texts.
  ASSERT_TRUE(compile(default_text).has_value());
  const std::string* seeds[] = {&seed_text, &default_text};
  // Mostly characters with a meaning in the language, plus single bytes of multi-byte characters
  // and 0xFF, which UTF-8 never uses. Inserting them one at a time produces broken sequences.
  // `0-9` is three plain characters here, not a range.
  const std::string alphabet = "=,[]{}.\"#@ \n\tpm0-9+\xC2\xB5\xE2\x82\x80\xFF";
  // The fixed seed lets a failing round be repeated with the same build.
  std::mt19937 rng(12345);
  int compiled = 0;
  for (int round = 0; round < 10000; ++round) {
    std::string text = *seeds[round % 2];
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the size, which is valid for inserting and resizing but not for
      // overwriting, hence the guards below. Adding one also avoids a division by zero once the
      // text is empty.
      const std::size_t at = rng() % (text.size() + 1);
      switch (rng() % 5) {
        case 0:
          text.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        case 1:
          // An erase length that runs past the end is cut off by the string itself.
          if (at < text.size()) text.erase(at, 1 + rng() % 8);
          break;
        case 2:
          if (at < text.size()) text[at] = static_cast<char>(rng() % 256);
          break;
        case 3:
          text.resize(at);
          break;
        case 4:
          // The check keeps the modulo from dividing by zero. `substr` returns a separate string,
          // so inserting a piece of the text into itself does not read from moving storage.
          if (!text.empty()) text.insert(at, text.substr(rng() % text.size(), rng() % 64));
          break;
      }
    }
    // The parity that picks the seed also picks the include setting: the hand-written text runs
    // with includes allowed, the default text with them disabled.
    auto result =
        CompiledConfig::compile(text, "/nonexistent", {.warn_unused = false, .allow_includes = (round % 2) == 0});
    if (result) {
      ++compiled;
      // Whatever name the compiler accepted must also pass the name check of `get`, even after
      // random edits.
      for (const std::string& key : result->keys()) EXPECT_TRUE(result->get(key).has_value());
    } else {
      EXPECT_FALSE(result.error().message.empty());
    }
  }
  // If every damaged text were refused, the key check above would never run and the test would
  // pass without having tested it.
  EXPECT_GT(compiled, 0);
}

}  // namespace
}  // namespace corvane::core
