// The activation check: fetches the latest agent certificate and stores it with its chain.
#include "handlers/update.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "environments/environments.h"
#include "handlers/activation.h"
#include "handlers/agent_certificate.h"
#include "libs/agent_log.h"
#include "libs/cert_check.h"
#include "libs/paths.h"
#include "platform/platform.h"

namespace handlers {
namespace {

// The mode passed for agent.pem and agent.ca; the key itself is written by EnrollMachine with its
// own, narrower mode.
constexpr unsigned kOrdinaryMode = 0777;
// The installer's own module: its warning goes out like the driver's entries.
constexpr std::string_view kModule = "zorvekagent-core";
// Shared prefix of the three parse failures below, each followed by the member it names.
constexpr std::string_view kInvalidCertificate = "Received an invalid certificate from renew service: ";
// An RSA 4096 key in PEM is about 3.3 KB; anything much larger is not ours.
constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;

// Compares byte values, not the locale, so every byte of 0x80 and above is escaped; these are the
// bytes EscapePathSegment keeps as they are.
bool KeptInSegment(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// Runs TimeTrack on every way out.
class Timed {
 public:
  // The start is logged at trace level here, and the destructor reports the elapsed time, so
  // CheckActivation's duration is logged on every return, errors included.
  explicit Timed(std::string_view name) : name_(name), start_(std::chrono::steady_clock::now()) {
    libs::LogPlain(libs::Level::kTrace, std::string(name_) + " starting");
  }
  ~Timed() { libs::TimeTrack(start_, name_); }
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;

 private:
  // Not owned: the text must outlive the object, as the string literal passed in CheckActivation
  // does.
  std::string_view name_;
  std::chrono::steady_clock::time_point start_;
};

// Reads one named string member into `field`; null or absence leaves it as it is.
zorvek::Status ReadMember(const nlohmann::json& object, const char* key, std::string& field) {
  // A mismatch names the JSON type, e.g. "certificate": 5 gives "member \"certificate\" holds a
  // JSON number, not a string".
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return zorvek::Fail(std::string("cannot decode the certificate answer: member \"") + key +
                        "\" holds a JSON " + it->type_name() + ", not a string");
  }
  field = it->get<std::string>();
  return {};
}

}  // namespace

// Each byte not kept becomes its two hex digits, high nibble first: "a/b c" gives "a%2Fb%20c".
// Empty input gives an empty segment.
std::string EscapePathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (KeptInSegment(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

zorvek::Result<AgentCertificate> DecodeAgentCertificate(std::string_view body) {
  // With exceptions off, malformed text yields a discarded value instead of throwing, hence the
  // is_discarded check.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    return zorvek::Fail("cannot decode the certificate answer: the body is not valid JSON");
  }
  AgentCertificate cert;
  // A literal null body decodes to an all-empty record; CheckActivation then refuses it because
  // "certificate" is empty.
  if (doc.is_null()) return cert;
  if (!doc.is_object()) {
    return zorvek::Fail(
        std::string("cannot decode the certificate answer: the body holds a JSON ") +
        doc.type_name() + ", not an object");
  }
  // The first member that is not a string ends decoding with an error, even if earlier fields were
  // already filled.
  for (auto [key, field] :
       {std::pair{"certificate_id", &cert.CertificateID},
        std::pair{"full_ca_chain", &cert.FullChainCA}, std::pair{"certificate", &cert.Certificate},
        std::pair{"ca", &cert.CA}, std::pair{"server", &cert.Server}}) {
    if (auto read = ReadMember(doc, key, *field); !read) return std::unexpected(read.error());
  }
  return cert;
}

zorvek::Result<bool> CheckActivation(const libs::AgentState& state) {
  return CheckActivation(state, ActivationOptions{});
}

zorvek::Result<bool> CheckActivation(const libs::AgentState& state,
                                     const ActivationOptions& options) {
  // Made first, so its timing covers the request and every early return.
  Timed timed("CheckActivation");
  const std::string pem_path = libs::JoinPath(libs::kDataDir, "agent.pem");
  const std::string ca_path = libs::JoinPath(libs::kDataDir, "agent.ca");
  const std::string key_path = libs::JoinPath(libs::kDataDir, "agent.key");

  AgentCertificate cert;
  helpers::HttpRequest request;
  request.method = "GET";
  request.url =
      (options.base_url.empty() ? std::string(environments::ENROLL_API_URL) : options.base_url) +
      "/agent/agent/" + EscapePathSegment(state.MachineID) + "/certs/latest/";
  auto answer = helpers::Send(options.client, request);
  if (!answer) return std::unexpected(answer.error());
  const long status = answer->status;

  // Only a 2xx answer other than 204, typed as JSON, is decoded; an error page's body never
  // replaces its status as the reported failure.
  const bool decodable = status >= 200 && status <= 299 && status != 204 &&
                         helpers::IsJsonContentType(answer->content_type);
  if (decodable) {
    // OnBody stops at the cap, so decoding a cut body would report a misleading JSON error; the
    // size is named instead.
    if (answer->body_truncated) {
      return zorvek::Fail("cannot decode the certificate answer: the body exceeds " +
                          std::to_string(options.client.settings.max_body_bytes) + " bytes");
    }
    auto decoded = DecodeAgentCertificate(answer->body);
    if (!decoded) return std::unexpected(decoded.error());
    cert = std::move(*decoded);
  }

  // 404 means no certificate yet: false, and nothing is written. A 300 passes the range check
  // below but is not decodable, so it ends in "Received no certificate".
  if (status == 404) return false;
  if (status < 200 || status > 300) {
    return zorvek::Fail("Received a not valid return code from renew service: " +
                        helpers::TrimSpace(answer->body));
  }
  // A success without certificate text is not an issued certificate: storing it would mark
  // the machine enabled with an empty agent.pem.
  if (!decodable) {
    std::string type = answer->content_type.empty()
                           ? "no content type"
                           : "content type \"" + answer->content_type + "\"";
    return zorvek::Fail("Received no certificate from renew service: status " +
                        std::to_string(status) + " with " + type + " carries no certificate");
  }
  // Only these two members are required; certificate_id, ca and server may be absent.
  for (auto [key, field] : {std::pair{"certificate", &cert.Certificate},
                            std::pair{"full_ca_chain", &cert.FullChainCA}}) {
    if (field->empty()) {
      return zorvek::Fail(std::string("Received no certificate from renew service: member \"") +
                          key + "\" is missing or empty");
    }
  }

  // Checked before anything is written: both texts must be certificates, and the machine's
  // must be for the key on disk.
  auto issued = libs::ParsePemCertificates(cert.Certificate);
  if (!issued) {
    return zorvek::Fail(std::string(kInvalidCertificate) + "member \"certificate\"",
                        issued.error());
  }
  // The member must hold exactly one certificate: a leaf followed by its intermediate counts 2 and
  // is refused. The chain below only has to parse.
  if (issued->size() != 1) {
    return zorvek::Fail(std::string(kInvalidCertificate) + "member \"certificate\" holds " +
                        std::to_string(issued->size()) + " certificates, not one");
  }
  if (auto chain = libs::ParsePemCertificates(cert.FullChainCA); !chain) {
    return zorvek::Fail(std::string(kInvalidCertificate) + "member \"full_ca_chain\"",
                        chain.error());
  }
  // The key read is capped at kMaxKeyFileBytes, so an oversized file fails here instead of being
  // loaded whole.
  auto key = platform::ReadWholeFile(key_path, kMaxKeyFileBytes);
  if (!key) return zorvek::Fail("Cannot check the issued certificate against agent.key", key.error());
  auto matches = libs::CertificateMatchesKey(cert.Certificate, *key);
  if (!matches) {
    return zorvek::Fail("Cannot check the issued certificate against agent.key", matches.error());
  }
  if (!*matches) {
    // Most likely the previous enrollment's certificate, still the latest at the service
    // right after this one: not issued yet.
    libs::Log(3,
              "The enrollment service still answers with a certificate for another key; the "
              "certificate for this machine's agent.key is not issued yet",
              kModule, state);
    // Nothing is written, so the caller can check again later.
    return false;
  }

  // agent.pem holds the machine certificate, a line feed, then the chain; it is written before
  // agent.ca, so a failure writing agent.ca returns an error with agent.pem already replaced.
  if (auto written = platform::WriteFileAtomic(pem_path, cert.Certificate + "\n" + cert.FullChainCA,
                                               kOrdinaryMode);
      !written) {
    return std::unexpected(written.error());
  }
  if (auto written = platform::WriteFileAtomic(ca_path, cert.FullChainCA, kOrdinaryMode);
      !written) {
    return std::unexpected(written.error());
  }
  return true;
}

}  // namespace handlers
