// What both implementations of MakeOwnDirectories share: the walk's components and the
// refusal text. System path texts only; no operating-system header.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace platform::own_directories {

// The components of `path` below `base` (either slash separates), or nothing when `path` is
// not strictly below it or names "." or "..".
inline std::optional<std::vector<std::string>> ComponentsBelow(std::string_view base,
                                                               std::string_view path) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
    return s;
  };
  base = trim(base);
  path = trim(path);
  if (path.size() <= base.size() || path.substr(0, base.size()) != base ||
      (path[base.size()] != '/' && path[base.size()] != '\\')) {
    return std::nullopt;
  }
  std::vector<std::string> parts;
  std::string current;
  for (char c : path.substr(base.size() + 1)) {
    if (c == '/' || c == '\\') {
      if (!current.empty()) parts.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  for (const auto& p : parts) {
    if (p == "." || p == "..") return std::nullopt;
  }
  return parts;
}

inline std::unexpected<zorvek::Error> Refuse(std::string_view path, std::string_view reason) {
  return zorvek::Fail("Refusing the directory " + std::string(path) + ": " + std::string(reason) +
                      "; remove it and run again");
}

}  // namespace platform::own_directories
