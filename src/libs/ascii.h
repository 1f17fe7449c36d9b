// Comparisons of texts whose meaningful letters are ASCII (option names, JSON keys).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace libs {

// Equal when they differ at most in the letter case of ASCII letters; every other byte must
// match exactly.
inline bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The text with its ASCII capital letters made small; every other byte as it is.
inline std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace libs
