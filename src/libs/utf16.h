// UTF-16 <-> UTF-8, for the task definition file that Task Scheduler reads as UTF-16.
#pragma once

#include <string>
#include <string_view>

namespace libs {

// Appends the code point's UTF-8 bytes.
void AppendUtf8(std::string& out, char32_t cp);

// UTF-16 bytes to UTF-8. A leading byte-order mark chooses the byte order and is dropped;
// without one the bytes are little-endian. Unpaired surrogates and a trailing odd byte
// become U+FFFD.
std::string DecodeUtf16(std::string_view bytes);

// UTF-8 to UTF-16 little-endian bytes, the byte-order mark FF FE first, no terminating
// zero. Malformed UTF-8 becomes U+FFFD.
std::string EncodeUtf16LeWithBom(std::string_view utf8);

}  // namespace libs
