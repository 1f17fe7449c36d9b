// Reason phrases of HTTP status codes, for answers that carry none (HTTP/2 and later).
#pragma once

#include <string>
#include <string_view>

namespace helpers {

// The standard reason phrase, or "" for a code without one.
std::string_view StatusText(long code);

// "<code> <reason>", e.g. "405 Method Not Allowed". The reason is the one the status line
// carried when it had one, else the standard phrase; just the code when neither exists.
std::string StatusWithReason(long code, std::string_view line_reason);

}  // namespace helpers
