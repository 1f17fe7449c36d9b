// Checks of the certificates a server hands back, made before anything is stored: that a text
// is PEM certificates, and that a certificate is the one for a given private key. Tools that
// look at the stored agent.pem and agent.key use the same checks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace libs {

// The DER encodings of the certificates of a PEM text: one or more "CERTIFICATE" blocks with
// nothing but white space around and between them, each holding exactly one X.509
// certificate. The error says what is wrong, without quoting the text.
[[nodiscard]] zorvek::Result<std::vector<std::string>> ParsePemCertificates(std::string_view pem);

// Whether the first certificate of `certificate_pem` (read as ParsePemCertificates reads it)
// carries the public key of `private_key_pem` (a PEM private key, PKCS #1 or PKCS #8). Fails
// when either text does not parse; an encrypted key is not asked a passphrase for.
[[nodiscard]] zorvek::Result<bool> CertificateMatchesKey(std::string_view certificate_pem,
                                                         std::string_view private_key_pem);

}  // namespace libs
