// Value-or-error results used by every fallible operation.
#pragma once

#include <string>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace corvane::core {

// One human-readable message; callers add context by wrapping.
struct Error {
  std::string message;
};

template <class T>
using Result = tl::expected<T, Error>;

using Status = Result<void>;

// `return fail("Unknown vendor '{}'.", word);`
template <class... Args>
tl::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return tl::unexpected<Error>(Error{fmt::format(format, std::forward<Args>(args)...)});
}

inline tl::unexpected<Error> fail_message(std::string message) {
  return tl::unexpected<Error>(Error{std::move(message)});
}

// Wraps an error with context: wrap(e, "Failed to build configuration: {}").
inline tl::unexpected<Error> wrap(const Error& cause, fmt::format_string<const std::string&> context) {
  return tl::unexpected<Error>(Error{fmt::format(context, cause.message)});
}

}  // namespace corvane::core

// Ends the enclosing function with the error of a failed Result or Status:
// `CORVANE_TRY(read_bool(scope, "ui", ui));`
#define CORVANE_TRY(...)                                                                                 \
  do {                                                                                                   \
    if (auto&& corvane_try_result_ = (__VA_ARGS__); !corvane_try_result_) {                              \
      return ::tl::unexpected(std::forward<decltype(corvane_try_result_)>(corvane_try_result_).error()); \
    }                                                                                                    \
  } while (0)

// Declares or assigns `lhs` from the value of a Result, or ends the enclosing function with its error:
// `CORVANE_TRY_ASSIGN(const Value value, require(scope, name));`
#define CORVANE_TRY_ASSIGN(lhs, ...) \
  CORVANE_TRY_ASSIGN_IMPL_(CORVANE_TRY_CONCAT_(corvane_try_value_, __LINE__), lhs, __VA_ARGS__)

#define CORVANE_TRY_CONCAT_INNER_(a, b) a##b
#define CORVANE_TRY_CONCAT_(a, b) CORVANE_TRY_CONCAT_INNER_(a, b)
#define CORVANE_TRY_ASSIGN_IMPL_(result, lhs, ...)                 \
  auto result = (__VA_ARGS__);                                     \
  if (!result) return ::tl::unexpected(std::move(result).error()); \
  lhs = std::move(*result)
