// Whether a certificate request carries the public key of a private key: agent.csr and
// agent.key must belong together (libs/cert_check does the same for the certificate).
#pragma once

#include <string_view>

#include "common/result.h"

namespace libs {

// The PKCS #10 request of `csr_pem` against the private key of `key_pem`. Unreadable PEM is
// an error; a readable pair that does not match is false.
[[nodiscard]] zorvek::Result<bool> RequestMatchesKey(std::string_view csr_pem,
                                                     std::string_view key_pem);

}  // namespace libs
