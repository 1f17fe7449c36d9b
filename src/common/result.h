// Failures are values: a fixed message followed by details, passed up unchanged.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace zorvek {

struct Error {
  std::string text;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error{std::move(text)});
}

// "prefix: cause", the usual shape of a wrapped error.
inline std::unexpected<Error> Fail(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.text;
  return std::unexpected<Error>(Error{std::move(text)});
}

}  // namespace zorvek
