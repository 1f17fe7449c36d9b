#include "libs/dsn.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace libs {
namespace {

bool IsDecimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool IsHostNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

bool IsIpv6LiteralChar(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
}

std::unexpected<zorvek::Error> NotAccepted(std::string_view reason) {
  return zorvek::Fail("DSN not accepted: " + std::string(reason));
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

zorvek::Result<Dsn> ParseDsn(std::string_view text) {
  Dsn dsn;
  dsn.text = std::string(text);
  if (text.empty()) return NotAccepted("empty");

  std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return NotAccepted("not a URL");
  // Reports carry the project's key, so they only ever travel over TLS.
  if (!EqualsIgnoreCase(text.substr(0, scheme_end), "https")) {
    return NotAccepted("scheme must be https");
  }
  std::string_view rest = text.substr(scheme_end + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return NotAccepted("query and fragment are not allowed");
  }

  std::size_t path_start = rest.find('/');
  if (path_start == std::string_view::npos) return NotAccepted("missing project id");
  std::string_view authority = rest.substr(0, path_start);
  std::string_view path = rest.substr(path_start + 1);

  // The last '@' splits the user from the host. Any earlier '@' stays in the user part and then
  // fails the 32-digit check.
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return NotAccepted("missing public key");
  std::string_view user = authority.substr(0, at);
  std::string_view host_port = authority.substr(at + 1);
  if (user.find(':') != std::string_view::npos) {
    return NotAccepted("a secret key is not allowed");
  }
  // The size is checked too because IsLowerHex accepts an empty string.
  if (user.size() != 32 || !IsLowerHex(user)) {
    return NotAccepted("public key must be 32 lower-case hexadecimal digits");
  }
  dsn.public_key = std::string(user);

  std::string_view host = host_port;
  std::string_view port;
  if (host_port.starts_with('[')) {
    std::size_t close = host_port.find(']');
    if (close == std::string_view::npos) return NotAccepted("unterminated IPv6 address");
    // The brackets stay in host, so EnvelopeUrl writes the literal back as it came, for example
    // [::1].
    host = host_port.substr(0, close + 1);
    std::string_view inner = host.substr(1, host.size() - 2);
    if (inner.empty() || !std::all_of(inner.begin(), inner.end(), IsIpv6LiteralChar)) {
      return NotAccepted("invalid IPv6 address");
    }
    std::string_view after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return NotAccepted("invalid host");
      port = after.substr(1);
      if (port.empty()) return NotAccepted("empty port");
    }
  } else {
    // Without brackets the first colon starts the port. A second colon lands in the port text and
    // is refused as an invalid port.
    std::size_t colon = host_port.find(':');
    if (colon != std::string_view::npos) {
      host = host_port.substr(0, colon);
      port = host_port.substr(colon + 1);
      if (port.empty()) return NotAccepted("empty port");
    }
    if (host.empty()) return NotAccepted("missing host");
    if (!std::all_of(host.begin(), host.end(), IsHostNameChar)) {
      return NotAccepted("invalid host");
    }
  }
  if (!port.empty()) {
    unsigned value = 0;
    // from_chars must consume every character and fit in unsigned, and IsDecimal also refuses
    // signs. The port text is stored as written, so "08080" passes as 8080 and keeps its zero.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || !IsDecimal(port) || value == 0 ||
        value > 65535) {
      return NotAccepted("invalid port");
    }
  }
  dsn.host = std::string(host);
  dsn.port = std::string(port);

  // The path is everything after the first '/'. A trailing slash or an extra segment, as in "42/",
  // is not decimal and is refused.
  if (path.empty()) return NotAccepted("missing project id");
  if (!IsDecimal(path)) return NotAccepted("project id must be a decimal number");
  // At most 18 digits keeps any accepted id below 10^18, which fits in a signed 64-bit integer.
  if (path.size() > 18) return NotAccepted("project id too long");
  dsn.project_id = std::string(path);
  return dsn;
}

std::string EnvelopeUrl(const Dsn& dsn) {
  std::string url = "https://" + dsn.host;
  if (!dsn.port.empty()) url += ":" + dsn.port;
  return url + "/api/" + dsn.project_id + "/envelope/";
}

}  // namespace libs
