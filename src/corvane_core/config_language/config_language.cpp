// Compiled configurations, views, used-key marks and the unused-key warning.
#include "corvane_core/config_language/config_language.h"

#include <unordered_set>

#include "corvane_core/config_language/parser.h"
#include "corvane_core/log.h"

namespace corvane::core {

// Holds a compiled configuration and answers lookups by full dotted key. Compiling fills one
// heap-allocated state; views carry a plain pointer to it plus a block prefix, so a lookup through
// any view records its key in the same set. When the owner is destroyed or replaced, assigned keys
// missing from that set are reported. Lookups write to the set without a lock even though they are
// const, so they must not run concurrently on one configuration.
struct ConfigView::State {
  std::filesystem::path base_directory;
  bool warn_unused = true;
  config_detail::Assignments assignments;
  // Full keys that were looked up or marked, including ones the text never assigns.
  std::unordered_set<std::string> used;
};

namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Dotted names: non-empty words of letters, digits and underscores.
bool valid_key(std::string_view key) {
  if (key.empty()) return false;
  bool word_started = false;
  for (char c : key) {
    if (c == '.') {
      // A point needs a word before it, which rejects ".a" and "a..b".
      if (!word_started) return false;
      word_started = false;
    } else if (is_name_char(c)) {
      word_started = true;
    } else {
      return false;
    }
  }
  // False after a trailing point, so "a." is rejected too.
  return word_started;
}

}  // namespace

// Joins without checking: "registration.map" and "resolution" give "registration.map.resolution".
// An empty key under a prefix ends in a point, which get() then refuses.
std::string ConfigView::full_key(std::string_view key) const {
  if (prefix_.empty()) return std::string(key);
  std::string full;
  full.reserve(prefix_.size() + 1 + key.size());
  full += prefix_;
  full += '.';
  full += key;
  return full;
}

// The block path is not checked here; a malformed one shows up as a failure of a later get().
ConfigView ConfigView::narrow(std::string_view block_path) const {
  if (block_path.empty()) return *this;
  return ConfigView(state_, full_key(block_path));
}

Result<std::optional<Value>> ConfigView::get(std::string_view key) const {
  std::string full = full_key(key);
  // Checked before the key is recorded, so a malformed name leaves no mark.
  if (!valid_key(full)) return fail("Invalid configuration key '{}'.", full);
  const Value* value = state_->assignments.find(full);
  std::optional<Value> found;
  if (value != nullptr) found = *value;
  // Must stay after the search, because the string is moved away here.
  state_->used.insert(std::move(full));
  return found;
}

void ConfigView::mark_used(std::string_view key) const { state_->used.insert(full_key(key)); }

Result<CompiledConfig> CompiledConfig::compile(std::string_view text, std::filesystem::path base_directory,
                                               CompileOptions options) {
  auto state = std::make_unique<ConfigView::State>();
  state->base_directory = std::move(base_directory);
  state->warn_unused = options.warn_unused;

  config_detail::ParseContext context;
  // Copied from the state, as the parameter has already been moved from.
  context.base_directory = state->base_directory;
  context.file_name = std::move(options.file_name);
  context.allow_includes = options.allow_includes;
  // On a parse error the state is dropped before any CompiledConfig owns it, so no unused-key
  // warnings follow.
  CORVANE_TRY(config_detail::parse_text(text, context, state->assignments));
  return CompiledConfig(std::move(state));
}

CompiledConfig::CompiledConfig(std::unique_ptr<ConfigView::State> state) : state_(std::move(state)) {}
// Leaves the source without a state, which the destructor checks for.
CompiledConfig::CompiledConfig(CompiledConfig&& other) noexcept = default;

CompiledConfig& CompiledConfig::operator=(CompiledConfig&& other) noexcept {
  // Without this test, self-assignment would move the state into the temporary and destroy it.
  if (this != &other) {
    CompiledConfig released(std::move(*this));  // warns for the configuration it replaces
    state_ = std::move(other.state_);
  }
  return *this;
}

CompiledConfig::~CompiledConfig() {
  // The null test comes first because a moved-from object has no state to read the flag from.
  if (!state_ || !state_->warn_unused || !log::enabled(log::Level::Warn)) return;
  try {
    for (const auto& [key, value] : state_->assignments.entries) {
      if (!state_->used.contains(key)) CORVANE_LOG_WARN(kConfigLogTarget, "Variable '{}' was never used.", key);
    }
  } catch (...) {
    // A failing sink must not escape a destructor.
  }
}

// The pointer stays valid when the configuration is moved, since the state itself does not move,
// but not after it is destroyed or assigned over.
ConfigView CompiledConfig::view() const { return ConfigView(state_.get(), ""); }
ConfigView CompiledConfig::narrow(std::string_view block_path) const { return view().narrow(block_path); }

void CompiledConfig::set_warn_unused(bool on) { state_->warn_unused = on; }
bool CompiledConfig::warn_unused() const { return state_->warn_unused; }
const std::filesystem::path& CompiledConfig::base_directory() const { return state_->base_directory; }
const std::vector<Tag>& CompiledConfig::tags() const { return state_->assignments.tags; }

std::vector<std::string> CompiledConfig::keys() const {
  std::vector<std::string> keys;
  keys.reserve(state_->assignments.entries.size());
  for (const auto& entry : state_->assignments.entries) keys.push_back(entry.first);
  return keys;
}

// Applies the destructor's test on demand, whether or not the warning is on.
std::vector<std::string> CompiledConfig::unused_keys() const {
  std::vector<std::string> keys;
  for (const auto& entry : state_->assignments.entries) {
    if (!state_->used.contains(entry.first)) keys.push_back(entry.first);
  }
  return keys;
}

}  // namespace corvane::core
