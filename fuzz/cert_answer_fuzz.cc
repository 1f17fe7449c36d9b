// The issued-certificate answer as the activation check reads it: the first input line is
// the Content-Type, the rest the body. Only a JSON content type gets decoded; a decoded
// answer keeps every named member's text exactly, and a plain JSON reading agrees with it.
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_check.h"
#include "handlers/agent_certificate.h"
#include "helpers/http_client.h"

namespace {

// Upper-cases ASCII letters only; every other byte, including non-ASCII ones, passes through
// unchanged, so the check below compares two spellings that differ in letter case alone.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::AsText(data, size);
  std::size_t nl = input.find('\n');
  std::string_view content_type = input.substr(0, nl);
  // With no newline, substr(0, npos) makes the whole input the content type and the body is empty.
  std::string_view body = nl == std::string_view::npos ? "" : input.substr(nl + 1);

  // The content-type rule ignores letter case and parameters.
  bool is_json = helpers::IsJsonContentType(content_type);
  fuzz::Check(helpers::IsJsonContentType(Upper(content_type)) == is_json,
              "the content type's letter case changes the rule", content_type);
  // The parameter is appended only when none is present, so the appended text is always the first
  // parameter.
  if (content_type.find(';') == std::string_view::npos) {
    fuzz::Check(
        helpers::IsJsonContentType(std::string(content_type) + "; charset=utf-8") == is_json,
        "a parameter changes the rule", content_type);
  }
  if (!is_json) return 0;

  auto cert = handlers::DecodeAgentCertificate(body);
  auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  const char* names[] = {"certificate_id", "full_ca_chain", "certificate", "ca", "server"};
  // With exceptions off, a parse failure yields a discarded value. A body of "null" counts as
  // readable and leaves every member empty; "[]" or "5" does not.
  bool plain_ok = !doc.is_discarded() && (doc.is_null() || doc.is_object());
  if (plain_ok && doc.is_object()) {
    for (const char* name : names) {
      // A named member that is present must be a string or null: {"ca": 5} is refused. Members
      // outside the five names may hold any type.
      if (doc.contains(name) && !doc[name].is_null() && !doc[name].is_string()) plain_ok = false;
    }
  }
  fuzz::Check(cert.has_value() == plain_ok, "decoding disagrees with a plain JSON reading", body);
  if (!cert) {
    fuzz::Check(cert.error().text.starts_with("cannot decode the certificate answer: "),
                "unexpected error text", cert.error().text);
    return 0;
  }
  const std::string* fields[] = {&cert->CertificateID, &cert->FullChainCA, &cert->Certificate,
                                 &cert->CA, &cert->Server};
  nlohmann::json rebuilt = nlohmann::json::object();
  for (int i = 0; i < 5; ++i) {
    // The expected text is the member's string, or empty when the document is null or the member
    // is absent or null.
    std::string want = doc.is_object() && doc.contains(names[i]) && doc[names[i]].is_string()
                           ? doc[names[i]].get<std::string>()
                           : std::string();
    fuzz::Check(*fields[i] == want, "a member's text changed", names[i]);
    rebuilt[names[i]] = *fields[i];
  }
  // Only Certificate and FullChainCA are compared after the second decoding.
  auto again = handlers::DecodeAgentCertificate(rebuilt.dump());
  fuzz::Check(again.has_value() && again->Certificate == cert->Certificate &&
                  again->FullChainCA == cert->FullChainCA,
              "a decoded answer does not survive being written again", body);
  return 0;
}
