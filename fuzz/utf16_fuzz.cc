// The UTF-16 decoder of the task definition: any bytes give valid UTF-8, and text survives
// the trip to UTF-16 and back (malformed UTF-8 as one U+FFFD per byte).
#include <string>

#include "fuzz_check.h"
#include "libs/utf16.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::AsText(data, size);

  // The input as UTF-16 bytes.
  std::string text = libs::DecodeUtf16(input);
  fuzz::Check(fuzz::CleanUtf8(text) == text, "decoded UTF-16 is not valid UTF-8", input);
  fuzz::Check(text.size() <= 2 * input.size() + 3, "decoded text grew beyond 3 bytes per unit",
              input);
  std::string again = libs::EncodeUtf16LeWithBom(text);
  fuzz::Check(libs::DecodeUtf16(again) == text, "decoded text does not survive re-encoding", input);

  // The input as UTF-8 text.
  std::string utf16 = libs::EncodeUtf16LeWithBom(input);
  fuzz::Check(utf16.size() % 2 == 0 && utf16.starts_with("\xff\xfe"),
              "UTF-16 output without its byte-order mark or with an odd length", input);
  fuzz::Check(libs::DecodeUtf16(utf16) == fuzz::CleanUtf8(input),
              "UTF-8 text does not survive the trip through UTF-16", input);
  return 0;
}
