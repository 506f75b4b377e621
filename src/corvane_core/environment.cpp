/*
 * Wraps setenv, unsetenv and getenv so that the three calls share one mutex, and turns a failed
 * set or unset into a Status with the system's message.
 */
#include "corvane_core/environment.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

namespace corvane::core {
namespace {

std::mutex& environment_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

Status set_environment_variable(const std::string& name, const std::string& value) {
  // setenv takes a C string, so "a\0b" would be stored as "a" without an error.
  if (value.find('\0') != std::string::npos) {
    return fail("the value of {} must not contain a NUL character", name);
  }
  std::lock_guard lock(environment_mutex());
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    return fail("could not set {}: {}", name, std::error_code(errno, std::generic_category()).message());
  }
  return {};
}

Status unset_environment_variable(const std::string& name) {
  std::lock_guard lock(environment_mutex());
  if (::unsetenv(name.c_str()) != 0) {
    return fail("could not unset {}: {}", name, std::error_code(errno, std::generic_category()).message());
  }
  return {};
}

std::optional<std::string> environment_variable(const std::string& name) {
  std::lock_guard lock(environment_mutex());
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  // Copied while the lock is held, because a later setenv may invalidate the pointer getenv
  // returned.
  return std::string(value);
}

}  // namespace corvane::core
