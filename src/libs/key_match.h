// Whether a certificate or a certificate request carries the public key of a private key:
// files that belong together (agent.key, agent.csr, agent.pem) must agree.
#pragma once

#include <string_view>

#include "common/result.h"

namespace libs {

// The first certificate of `cert_pem` against the private key of `key_pem`. Unreadable PEM
// is an error; a readable pair that does not match is false.
[[nodiscard]] zorvek::Result<bool> CertificateMatchesKey(std::string_view cert_pem,
                                                         std::string_view key_pem);

// The same for a PKCS #10 request.
[[nodiscard]] zorvek::Result<bool> RequestMatchesKey(std::string_view csr_pem,
                                                     std::string_view key_pem);

}  // namespace libs
