// JSON string encoding shared by the state file, the log lines and the enrollment body.
// Written by hand because the exact escaping is part of the file and wire formats: <, > and
// & as \u003c \u003e \u0026, U+2028/U+2029 escaped, other control characters as \u00xx in
// lower case, and each byte that is not part of valid UTF-8 as \ufffd.
#pragma once

#include <string>
#include <string_view>

namespace libs {

// Appends the string, quoted and escaped, to `out`.
void AppendJsonString(std::string& out, std::string_view text);

// The quoted, escaped string.
std::string JsonString(std::string_view text);

// Length of the valid UTF-8 sequence that starts text[pos], or 0 when the byte there does not
// start one (stray continuation byte, overlong form, surrogate, beyond U+10FFFF, truncated).
std::size_t ValidUtf8SequenceLength(std::string_view text, std::size_t pos);

bool IsValidUtf8(std::string_view text);

}  // namespace libs
