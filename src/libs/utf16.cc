/*
 * Converts between UTF-8 and UTF-16 byte strings, replacing anything malformed with U+FFFD instead
 * of failing. DecodeUtf16 reads either byte order and joins surrogate pairs through AppendUtf8.
 * EncodeUtf16LeWithBom reads code points with NextCodePoint and writes little-endian units,
 * splitting code points above U+FFFF into pairs.
 */
#include "libs/utf16.h"

#include <cstdint>

namespace libs {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Writes the low byte first, which makes the output little-endian.
void AppendUnit(std::string& out, char16_t unit) {
  out += static_cast<char>(unit & 0xFF);
  out += static_cast<char>(unit >> 8);
}

// The next code point of UTF-8 text; malformed, overlong or surrogate sequences give
// U+FFFD and consume one byte.
char32_t NextCodePoint(std::string_view s, std::size_t& i) {
  // Example: E2 82 AC gives cp 0x2, then 0x82, then 0x20AC, which is at least min 0x800 and so
  // accepted. The overlong C0 80 gives 0, below min 0x80, and becomes U+FFFD.
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int extra = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  // True when fewer than `extra` bytes follow the lead byte.
  if (i + extra >= s.size()) {  // cut short
    ++i;
    return kReplacement;
  }
  for (int k = 1; k <= extra; ++k) {
    std::uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so the following byte is examined again as the start of a
      // new sequence.
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += extra + 1;
  return cp;
}

}  // namespace

// Expects cp to be at most 0x10FFFF; every caller shown here passes only such values.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string DecodeUtf16(std::string_view bytes) {
  bool big_endian = false;
  std::size_t i = 0;
  if (bytes.size() >= 2) {
    auto b0 = static_cast<std::uint8_t>(bytes[0]);
    auto b1 = static_cast<std::uint8_t>(bytes[1]);
    if (b0 == 0xFF && b1 == 0xFE) {
      i = 2;
    } else if (b0 == 0xFE && b1 == 0xFF) {
      big_endian = true;
      i = 2;
    }
  }
  auto unit_at = [&](std::size_t k) -> char16_t {
    auto lo = static_cast<std::uint8_t>(bytes[big_endian ? k + 1 : k]);
    auto hi = static_cast<std::uint8_t>(bytes[big_endian ? k : k + 1]);
    return static_cast<char16_t>(lo | (hi << 8));
  };
  std::string out;
  out.reserve(bytes.size() / 2);
  // A single trailing byte leaves the loop and is handled below.
  while (i + 1 < bytes.size()) {
    char16_t u = unit_at(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < bytes.size()) {
      char16_t low = unit_at(i);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 2;
        // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        AppendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (low - 0xDC00));
        continue;
      }
    }
    AppendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : char32_t(u));
  }
  if (i < bytes.size()) AppendUtf8(out, kReplacement);
  return out;
}

std::string EncodeUtf16LeWithBom(std::string_view utf8) {
  std::string out("\xFF\xFE", 2);
  out.reserve(2 + utf8.size() * 2);
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp = NextCodePoint(utf8, i);
    // Example: 0x1F600 - 0x10000 = 0xF600; the high unit is 0xD800 + 0x3D = D83D and the low unit
    // is 0xDC00 + 0x200 = DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      AppendUnit(out, static_cast<char16_t>(0xD800 + (cp >> 10)));
      AppendUnit(out, static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      AppendUnit(out, static_cast<char16_t>(cp));
    }
  }
  return out;
}

}  // namespace libs
