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
