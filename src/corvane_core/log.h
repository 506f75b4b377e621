// Logging facade: levels, a target per record, formatting only when enabled.
//
// The library installs no sink and keeps the maximum level at Off; records leave
// it only where the embedding installs both (or calls install_stderr_logger()).
// The level a configuration asks for is kept here for back ends to read; the
// library never writes the process environment.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace corvane::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Record {
  Level level;
  std::string target;
  std::string message;
};

using Sink = std::function<void(const Record&)>;

namespace detail {
extern std::atomic<int> g_max_level;
void dispatch(Level level, std::string_view target, std::string message);
}  // namespace detail

// Whether a record at this level would reach a sink.
inline bool enabled(Level level) {
  return static_cast<int>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

void set_max_level(Level level);
Level max_level();

// Replaces the sink (an empty function removes it).
void set_sink(Sink sink);

// Parses "error", "warn", "info", "debug", "trace" or "off" (any case).
std::optional<Level> parse_level(std::string_view word);
std::string_view level_name(Level level);

// Name of the environment variable the stderr logger reads its level from when no
// configuration has asked for one.
inline constexpr const char* kLevelVariable = "CORVANE_LOG";

// The level the configuration asks for (output.terminal.log_level, as written).
// Building a configuration sets it; it does not change the maximum level. A text
// with a NUL character is refused (false) and the previous one kept.
bool set_configured_level(std::string_view text);
std::optional<std::string> configured_level();
void clear_configured_level();

// The level a back end runs at: CORVANE_LOG when the user set it in the process
// environment, else the configured one once a configuration has set it; Info when
// neither names a level.
Level requested_level();

// Installs a stderr sink at requested_level(). For tools and examples; the library
// never calls it.
void install_stderr_logger();

// Sets the maximum level to requested_level() again (after a configuration was built).
void refresh_level();

template <class... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level)) return;
  detail::dispatch(level, target, fmt::format(format, std::forward<Args>(args)...));
}

// Captures every record for its lifetime (tests); restores the previous sink and
// level afterwards. Only one should be alive at a time.
class CapturingSink {
 public:
  explicit CapturingSink(Level level = Level::Trace);
  ~CapturingSink();
  CapturingSink(const CapturingSink&) = delete;
  CapturingSink& operator=(const CapturingSink&) = delete;

  std::vector<Record> records() const;
  // Records whose message contains the text (and, when given, with this level).
  std::vector<Record> matching(std::string_view text, std::optional<Level> level = std::nullopt) const;
  std::size_t count(std::string_view text, std::optional<Level> level = std::nullopt) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
  Level previous_level_;
};

}  // namespace corvane::log

#define CORVANE_LOG_AT(level, target, ...)               \
  do {                                                   \
    if (::corvane::log::enabled(level)) {                \
      ::corvane::log::write(level, target, __VA_ARGS__); \
    }                                                    \
  } while (0)

#define CORVANE_LOG_ERROR(target, ...) CORVANE_LOG_AT(::corvane::log::Level::Error, target, __VA_ARGS__)
#define CORVANE_LOG_WARN(target, ...) CORVANE_LOG_AT(::corvane::log::Level::Warn, target, __VA_ARGS__)
#define CORVANE_LOG_INFO(target, ...) CORVANE_LOG_AT(::corvane::log::Level::Info, target, __VA_ARGS__)
#define CORVANE_LOG_DEBUG(target, ...) CORVANE_LOG_AT(::corvane::log::Level::Debug, target, __VA_ARGS__)
#define CORVANE_LOG_TRACE(target, ...) CORVANE_LOG_AT(::corvane::log::Level::Trace, target, __VA_ARGS__)
