// The error-tracking DSN: what is accepted has the documented shape, and its parts put
// together again give the same DSN.
#include <string>

#include "fuzz_check.h"
#include "libs/dsn.h"

namespace {

// An empty s yields true, which is why emptiness is checked separately for the host and the
// project id.
bool AllOf(std::string_view s, std::string_view allowed) {
  return s.find_first_not_of(allowed) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  auto dsn = libs::ParseDsn(text);
  if (!dsn) {
    fuzz::Check(dsn.error().text.starts_with("DSN not accepted: "), "unexpected error text",
                dsn.error().text);
    return 0;
  }
  fuzz::Check(dsn->text == text, "the DSN text is not kept as given", text);
  fuzz::Check(dsn->public_key.size() == 32 && AllOf(dsn->public_key, "0123456789abcdef"),
              "public key is not 32 lower-case hex digits", text);
  fuzz::Check(!dsn->host.empty(), "empty host accepted", text);
  fuzz::Check(
      AllOf(dsn->host, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._[]:"),
      "host holds a character that cannot stand in a URL authority", text);
  if (!dsn->port.empty()) {
    // Leading zeros are allowed (RFC 3986), so the value is what is bounded.
    std::string_view digits = dsn->port;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    // The && chain puts the digit test and the five-digit bound before any stoul call, so stoul
    // never throws. For example, "000080" strips to "80" and passes, while "0" stays "0" and fails
    // the lower bound.
    fuzz::Check(AllOf(dsn->port, "0123456789") && digits.size() <= 5 &&
                    std::stoul(std::string(digits)) >= 1 &&
                    std::stoul(std::string(digits)) <= 65535,
                "port out of range", text);
  }
  fuzz::Check(!dsn->project_id.empty() && dsn->project_id.size() <= 18 &&
                  AllOf(dsn->project_id, "0123456789"),
              "project id is not a short decimal", text);

  // The rebuilt form always uses the https scheme, so any accepted DSN must also parse in this
  // canonical form.
  std::string rebuilt = "https://" + dsn->public_key + "@" + dsn->host +
                        (dsn->port.empty() ? "" : ":" + dsn->port) + "/" + dsn->project_id;
  auto again = libs::ParseDsn(rebuilt);
  // This check aborts on a refusal before the next line dereferences again.
  fuzz::Check(again.has_value(), "the DSN put together again is refused", text);
  fuzz::Check(again->public_key == dsn->public_key && again->host == dsn->host &&
                  again->port == dsn->port && again->project_id == dsn->project_id,
              "the DSN put together again reads differently", text);
  std::string url = libs::EnvelopeUrl(*dsn);
  // The envelope URL drops the public key and adds /api/<project id>/envelope/ after the host and
  // the optional port.
  fuzz::Check(url == "https://" + dsn->host + (dsn->port.empty() ? "" : ":" + dsn->port) + "/api/" +
                         dsn->project_id + "/envelope/",
              "envelope URL of an unexpected shape", url);
  return 0;
}
