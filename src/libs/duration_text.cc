#include "libs/duration_text.h"

#include <cstdint>

namespace libs {
namespace {

// Writes the `precision` low decimal digits of v as a fraction (trailing zeros and a bare
// point left out) in front of `out`, and returns v without them.
std::uint64_t PrependFraction(std::string& out, std::uint64_t v, int precision) {
  bool print = false;
  std::string digits;
  for (int i = 0; i < precision; ++i) {
    char digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

void PrependInt(std::string& out, std::uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

std::string DurationText(std::chrono::nanoseconds duration) {
  std::int64_t count = duration.count();
  bool negative = count < 0;
  // Unsigned negation keeps the most negative value representable.
  std::uint64_t u =
      negative ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  std::string out;
  if (u < 1'000'000'000) {
    int precision;
    if (u == 0) return "0s";
    if (u < 1'000) {
      precision = 0;
      out = "ns";
    } else if (u < 1'000'000) {
      precision = 3;
      out = "\xc2\xb5s";  // µs, micro sign
    } else {
      precision = 6;
      out = "ms";
    }
    u = PrependFraction(out, u, precision);
    PrependInt(out, u);
  } else {
    out = "s";
    u = PrependFraction(out, u, 9);
    PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        PrependInt(out, u);
      }
    }
  }
  if (negative) out.insert(0, "-");
  return out;
}

}  // namespace libs
