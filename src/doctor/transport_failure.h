// Names the failure of one HTTPS request in the words the service desk needs: which step
// broke (name resolution, connection, TLS, HTTP) and the class of the fault.
#pragma once

#include <string>

namespace doctor {

enum class Phase { kResolve, kConnect, kTls, kHttp };

struct TransportFacts {
  int curl_code = 0;       // the CURLcode of the transfer
  long verify_result = 0;  // CURLINFO_SSL_VERIFYRESULT (OpenSSL's X509_V_ERR_*; 0 on Schannel)
  long os_error = 0;       // CURLINFO_OS_ERRNO (errno or WSA error of the failed connect)
  long proxy_error = 0;    // CURLINFO_PROXY_ERROR (CURLproxycode)
  bool via_proxy = false;  // a proxy applies to the request
  bool connected = false;  // the TCP connection (to the server or the proxy) stood
  bool tls_done = false;   // the TLS handshake completed
  std::string text;        // the client's error text
};

struct TransportFailure {
  Phase phase = Phase::kHttp;
  std::string kind;   // "refused connection", "untrusted certificate", ... (stable words)
  std::string words;  // the kind with what the client said
};

// Classifies a failed transfer. Certificate faults are read from OpenSSL's verification
// result when there is one, else from the error text (Schannel's SEC_E_/CERT_E_ names and
// libcurl's own host name check).
TransportFailure ClassifyFailure(const TransportFacts& facts);

}  // namespace doctor
