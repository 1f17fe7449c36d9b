/*
 * Tests JsonString, which quotes a byte string as a JSON string literal, and IsValidUtf8. Each
 * table case pairs an input with the exact literal expected, and its name labels any failure.
 */
#include "libs/json_text.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(JsonTextTest, EscapesAsTheFileFormatsRequire) {
  const Case cases[] = {
      {"plain", "PC-01", R"("PC-01")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"line ends and tab", "a\nb\rc\td", R"("a\nb\rc\td")"},
      {"other controls lower hex", std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"html characters", "<a>&", R"("\u003ca\u003e\u0026")"},
      {"line and paragraph separators", "x\xe2\x80\xa8y\xe2\x80\xa9", R"("x\u2028y\u2029")"},
      {"valid multibyte kept", "caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"delete kept", "\x7f", "\"\x7f\""},
      {"stray continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"truncated sequence one escape per byte", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"replacement character itself kept", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(libs::JsonString(c.input), c.expected) << c.name;
  }
}

TEST(JsonTextTest, Utf8Validity) {
  EXPECT_TRUE(libs::IsValidUtf8(""));
  EXPECT_TRUE(libs::IsValidUtf8("Zorvek \xc3\xa0"));
  EXPECT_FALSE(libs::IsValidUtf8("\xff"));
  // A lead byte at the end with no continuation byte after it makes the text invalid.
  EXPECT_FALSE(libs::IsValidUtf8("ab\xc3"));
}

}  // namespace
