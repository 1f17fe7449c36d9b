// The UTF-16 codec behind the task definition file.
#include "libs/utf16.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

TEST(Utf16Test, EncodesLittleEndianWithTheMarkFirst) {
  struct Case {
    std::string utf8;
    std::string utf16;
  };
  const Case cases[] = {
      {"", Bytes({0xFF, 0xFE})},
      {"<a", Bytes({0xFF, 0xFE, '<', 0, 'a', 0})},
      {"\xC3\xA0", Bytes({0xFF, 0xFE, 0xE0, 0x00})},                              // U+00E0
      {"\xE2\x82\xAC", Bytes({0xFF, 0xFE, 0xAC, 0x20})},                          // U+20AC
      {"\xF0\x9F\x98\x80", Bytes({0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE})},          // U+1F600, a pair
      {"\xFF", Bytes({0xFF, 0xFE, 0xFD, 0xFF})},                                  // not UTF-8
      {"\xC3", Bytes({0xFF, 0xFE, 0xFD, 0xFF})},                                  // cut short
      {"\xC0\xAF", Bytes({0xFF, 0xFE, 0xFD, 0xFF, 0xFD, 0xFF})},                  // overlong
      {"\xED\xA0\x80", Bytes({0xFF, 0xFE, 0xFD, 0xFF, 0xFD, 0xFF, 0xFD, 0xFF})},  // surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(libs::EncodeUtf16LeWithBom(c.utf8), c.utf16);
  }
}

TEST(Utf16Test, DecodeHonoursTheMarkAndDefaultsToLittleEndian) {
  struct Case {
    std::string utf16;
    std::string utf8;
  };
  const Case cases[] = {
      {Bytes({0xFF, 0xFE, 'h', 0, 0xE0, 0}), "h\xC3\xA0"},
      {Bytes({0xFE, 0xFF, 0, 'h', 0, 0xE0}), "h\xC3\xA0"},  // big-endian mark
      {Bytes({'h', 0, 'i', 0}), "hi"},                      // no mark: little-endian
      {Bytes({0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}), "\xF0\x9F\x98\x80"},
      {Bytes({0xFF, 0xFE, 0x3D, 0xD8, 'x', 0}), "\xEF\xBF\xBDx"},  // high surrogate alone
      {Bytes({0xFF, 0xFE, 0x00, 0xDE}), "\xEF\xBF\xBD"},           // low surrogate alone
      {Bytes({0xFF, 0xFE, 'h', 0, 'i'}), "h\xEF\xBF\xBD"},         // odd trailing byte
      {Bytes({0xFF, 0xFE}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(libs::DecodeUtf16(c.utf16), c.utf8);
  }
}

TEST(Utf16Test, RoundTripKeepsEveryPlane) {
  const std::string text = "Attivit\xC3\xA0 \\Zorvek\r\n\xE2\x82\xAC \xF0\x9F\x98\x80 end";
  EXPECT_EQ(libs::DecodeUtf16(libs::EncodeUtf16LeWithBom(text)), text);
}

}  // namespace
