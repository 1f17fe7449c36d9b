#include "doctor/transport_failure.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <initializer_list>
#include <string_view>

namespace doctor {
namespace {

constexpr long kConnectionRefusedPosix = 111;      // ECONNREFUSED on Linux
constexpr long kConnectionRefusedWinsock = 10061;  // WSAECONNREFUSED

bool Contains(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// The certificate fault, or "" when the facts name none.
std::string CertificateKind(const TransportFacts& f) {
  switch (f.verify_result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "expired certificate";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "certificate not yet valid";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "name mismatch";
    case X509_V_ERR_CERT_REVOKED:
      return "revoked certificate";
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return "untrusted certificate";
    default:
      break;
  }
  const std::string& t = f.text;
  if (Contains(t, {"SEC_E_CERT_EXPIRED", "CERT_E_EXPIRED", "certificate has expired"})) {
    return "expired certificate";
  }
  if (Contains(t, {"SEC_E_WRONG_PRINCIPAL", "CERT_E_CN_NO_MATCH",
                   "no alternative certificate subject name matches",
                   "does not match target host name", "subject name does not match"})) {
    return "name mismatch";
  }
  if (Contains(t, {"CRYPT_E_REVOKED", "certificate revoked"})) return "revoked certificate";
  if (Contains(t, {"SEC_E_UNTRUSTED_ROOT", "CERT_E_UNTRUSTEDROOT", "CERT_E_CHAINING",
                   "self-signed certificate", "self signed certificate",
                   "unable to get local issuer certificate", "unable to get issuer certificate",
                   "unable to verify the first certificate"})) {
    return "untrusted certificate";
  }
  return "";
}

TransportFailure Make(Phase phase, std::string kind, const TransportFacts& f) {
  TransportFailure out;
  out.phase = phase;
  out.words = kind + ": " + f.text;
  out.kind = std::move(kind);
  return out;
}

}  // namespace

TransportFailure ClassifyFailure(const TransportFacts& f) {
  switch (f.curl_code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Make(Phase::kResolve, "unresolvable proxy name", f);
    case CURLE_COULDNT_RESOLVE_HOST:
      return Make(Phase::kResolve, "unresolvable name", f);
    case CURLE_COULDNT_CONNECT:
      if (f.via_proxy) return Make(Phase::kConnect, "proxy down", f);
      if (f.os_error == kConnectionRefusedPosix || f.os_error == kConnectionRefusedWinsock) {
        return Make(Phase::kConnect, "refused connection", f);
      }
      return Make(Phase::kConnect, "no connection", f);
    case CURLE_PROXY:
      return Make(Phase::kConnect, "proxy refused the tunnel", f);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: {
      std::string kind = CertificateKind(f);
      if (kind.empty()) {
        kind = f.curl_code == CURLE_SSL_CONNECT_ERROR ? "TLS handshake failed"
                                                      : "certificate not accepted";
      }
      return Make(Phase::kTls, std::move(kind), f);
    }
    case CURLE_ABORTED_BY_CALLBACK:
      // The handshake limit of the HTTP client stops a transfer this way.
      if (f.text.find("TLS handshake") != std::string::npos) {
        return Make(Phase::kTls, "TLS handshake timed out", f);
      }
      return Make(Phase::kHttp, "transfer stopped", f);
    case CURLE_OPERATION_TIMEDOUT:
      if (!f.connected) {
        return Make(Phase::kConnect, f.via_proxy ? "proxy not answering" : "connection timed out",
                    f);
      }
      if (!f.tls_done) return Make(Phase::kTls, "TLS handshake timed out", f);
      return Make(Phase::kHttp, "no answer in time", f);
    default:
      break;
  }
  // A certificate fault reported under another code still reads as one.
  if (std::string kind = CertificateKind(f); !kind.empty()) {
    return Make(Phase::kTls, std::move(kind), f);
  }
  return Make(Phase::kHttp, "no HTTP answer", f);
}

}  // namespace doctor
