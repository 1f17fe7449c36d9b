// Command-line options of the reference services, shared by the three mounts. Each mount
// reads only the keys of its own prefix (enroll-, dist-, ingest-).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tools/devca/dev_ca.h"

namespace refservices {

struct Options {
  // "--name=value" pairs in command-line order; a name may repeat.
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  // The development CA the program made at start (issues agent certificates).
  devca::KeyAndCert ca;

  // The last value given for `key`, or `fallback`.
  std::string Get(std::string_view key, std::string_view fallback = "") const {
    auto it = values.find(key);
    return it == values.end() || it->second.empty() ? std::string(fallback) : it->second.back();
  }
  std::vector<std::string> All(std::string_view key) const {
    auto it = values.find(key);
    return it == values.end() ? std::vector<std::string>{} : it->second;
  }
  // The last value as a number; `fallback` when absent or not a number.
  long Number(std::string_view key, long fallback) const {
    std::string text = Get(key);
    if (text.empty()) return fallback;
    try {
      std::size_t used = 0;
      long n = std::stol(text, &used);
      return used == text.size() ? n : fallback;
    } catch (...) {
      return fallback;
    }
  }
};

}  // namespace refservices
