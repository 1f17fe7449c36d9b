// The error-tracking DSN: which project on which server, and the key that authorises reports.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace libs {

// https://<public key>@<host>[:<port>]/<project id>
struct Dsn {
  std::string text;        // the DSN as given
  std::string public_key;  // 32 lower-case hexadecimal digits
  std::string host;        // host name or bracketed IPv6 literal
  std::string port;        // decimal, empty for the default
  std::string project_id;  // decimal
};

// Accepts only the form above; anything else fails with "DSN not accepted: <reason>".
[[nodiscard]] zorvek::Result<Dsn> ParseDsn(std::string_view text);

// The project's envelope endpoint: https://<host>[:<port>]/api/<project id>/envelope/
std::string EnvelopeUrl(const Dsn& dsn);

}  // namespace libs
