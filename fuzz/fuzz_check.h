// What the fuzz targets share: a property check that stops the run (libFuzzer then saves
// the input as a finding), and a reference UTF-8 cleaner to compare the product against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void Violated(const char* what, std::string_view detail) {
  std::fprintf(stderr, "property violated: %s\n", what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  detail (%zu bytes): ", detail.size());
    for (unsigned char c : detail.substr(0, 512)) {
      if (c >= 0x20 && c < 0x7f && c != '\\') {
        std::fputc(c, stderr);
      } else {
        std::fprintf(stderr, "\\x%02x", c);
      }
    }
    std::fputc('\n', stderr);
  }
  std::abort();
}

inline void Check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) Violated(what, detail);
}

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Each byte that does not belong to a well-formed UTF-8 sequence (Unicode 15, table 3-7)
// becomes U+FFFD. Written from the table, independently of the product's validator.
inline std::string CleanUtf8(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  auto in = [](unsigned char b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  while (i < s.size()) {
    unsigned char b0 = byte(i);
    std::size_t len = 0;
    if (b0 <= 0x7f) {
      len = 1;
    } else if (in(b0, 0xc2, 0xdf)) {
      if (i + 1 < s.size() && in(byte(i + 1), 0x80, 0xbf)) len = 2;
    } else if (in(b0, 0xe0, 0xef)) {
      unsigned lo = b0 == 0xe0 ? 0xa0 : 0x80, hi = b0 == 0xed ? 0x9f : 0xbf;
      if (i + 2 < s.size() && in(byte(i + 1), lo, hi) && in(byte(i + 2), 0x80, 0xbf)) len = 3;
    } else if (in(b0, 0xf0, 0xf4)) {
      unsigned lo = b0 == 0xf0 ? 0x90 : 0x80, hi = b0 == 0xf4 ? 0x8f : 0xbf;
      if (i + 3 < s.size() && in(byte(i + 1), lo, hi) && in(byte(i + 2), 0x80, 0xbf) &&
          in(byte(i + 3), 0x80, 0xbf)) {
        len = 4;
      }
    }
    if (len == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace fuzz
