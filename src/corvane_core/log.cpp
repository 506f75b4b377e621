/*
 * Routes log records to one process-wide sink, filtered by one atomic level. write() in the header
 * checks the level and formats the text, then dispatch() hands the record to the sink in place at
 * that moment. The level a configuration asks for is only stored as text; it takes effect when
 * refresh_level() resolves it through requested_level(). The stderr logger and CapturingSink share
 * the same sink slot, so installing one replaces the other.
 */
#include "corvane_core/log.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <shared_mutex>

namespace corvane::log {
namespace detail {

// Constant-initialised, so code logging from another file's static initialiser already sees Off.
std::atomic<int> g_max_level{static_cast<int>(Level::Off)};

namespace {
// Never destroyed: a handle's threads may still log while the process exits.
std::shared_mutex& sink_mutex() {
  static auto* m = new std::shared_mutex;
  return *m;
}
std::shared_ptr<Sink>& sink_slot() {
  static auto* s = new std::shared_ptr<Sink>;
  return *s;
}
}  // namespace

void dispatch(Level level, std::string_view target, std::string message) {
  // The local shared_ptr keeps the sink alive if set_sink() replaces it meanwhile, so a replaced
  // sink can still receive a record already under way. The call happens after the lock is
  // released, which lets a sink call set_sink() without deadlock. Nothing serialises the calls: a
  // sink must cope with several threads at once.
  std::shared_ptr<Sink> sink;
  {
    std::shared_lock lock(sink_mutex());
    sink = sink_slot();
  }
  if (!sink || !*sink) return;
  (*sink)(Record{level, std::string(target), std::move(message)});
}

}  // namespace detail

void set_max_level(Level level) { detail::g_max_level.store(static_cast<int>(level)); }

Level max_level() { return static_cast<Level>(detail::g_max_level.load()); }

void set_sink(Sink sink) {
  // Built before the lock is taken, to keep the exclusive section short. An empty function becomes
  // a null pointer, which dispatch() treats as no sink.
  auto next = sink ? std::make_shared<Sink>(std::move(sink)) : nullptr;
  std::unique_lock lock(detail::sink_mutex());
  detail::sink_slot() = std::move(next);
}

std::optional<Level> parse_level(std::string_view word) {
  std::string w(word);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF. The whole word must match, so "WARNING" gives Warn but " info" with a space gives
  // nullopt.
  std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::tolower(c); });
  if (w == "off") return Level::Off;
  if (w == "error") return Level::Error;
  if (w == "warn" || w == "warning") return Level::Warn;
  if (w == "info") return Level::Info;
  if (w == "debug") return Level::Debug;
  if (w == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off:
      return "OFF";
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "?";
}

namespace {
std::mutex& configured_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::string>& configured_slot() {
  static std::optional<std::string> level;
  return level;
}
}  // namespace

// The text is stored unparsed, so an unknown word is accepted here and only turns into Info in
// requested_level().
bool set_configured_level(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  std::lock_guard lock(configured_mutex());
  configured_slot() = std::string(text);
  return true;
}

std::optional<std::string> configured_level() {
  std::lock_guard lock(configured_mutex());
  return configured_slot();
}

void clear_configured_level() {
  std::lock_guard lock(configured_mutex());
  configured_slot().reset();
}

Level requested_level() {
  // A level the user put in the environment wins over the configured one. Only read:
  // the library never writes the environment.
  std::optional<std::string> text;
  // A variable that is set hides the configured level even when it does not parse: "loud" here
  // with "debug" configured gives Info.
  if (const char* variable = std::getenv(kLevelVariable)) text = std::string(variable);
  if (!text) text = configured_level();
  const auto level = text ? parse_level(*text) : std::nullopt;
  return level.value_or(Level::Info);
}

void refresh_level() { set_max_level(requested_level()); }

void install_stderr_logger() {
  set_sink([](const Record& r) {
    // A string_view need not end in NUL, so the name is printed with an explicit length, which
    // printf takes as an int.
    std::fprintf(stderr, "[%.*s %s] %s\n", static_cast<int>(level_name(r.level).size()), level_name(r.level).data(),
                 r.target.c_str(), r.message.c_str());
  });
  refresh_level();
}

// previous_level_ is read in the initialiser list, before set_max_level() below overwrites it.
CapturingSink::CapturingSink(Level level) : previous_level_(max_level()) {
  set_sink([this](const Record& r) {
    std::lock_guard lock(mutex_);
    records_.push_back(r);
  });
  set_max_level(level);
}

CapturingSink::~CapturingSink() {
  set_sink({});
  set_max_level(previous_level_);
}

std::vector<Record> CapturingSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<Record> CapturingSink::matching(std::string_view text, std::optional<Level> level) const {
  std::lock_guard lock(mutex_);
  std::vector<Record> out;
  for (const auto& r : records_) {
    if (r.message.find(text) != std::string::npos && (!level || r.level == *level)) out.push_back(r);
  }
  return out;
}

std::size_t CapturingSink::count(std::string_view text, std::optional<Level> level) const {
  // matching() takes mutex_ itself; locking it here as well would deadlock, as std::mutex is not
  // recursive.
  return matching(text, level).size();
}

void CapturingSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

}  // namespace corvane::log
