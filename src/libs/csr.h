// A fresh RSA key and a PKCS #10 request for one machine identifier, as PEM texts.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "environments/environments.h"

namespace libs {

struct CsrKey {
  std::string csr_pem;  // "CERTIFICATE REQUEST"
  std::string key_pem;  // "RSA PRIVATE KEY" (PKCS #1)
};

// A new RSA 4096 key and a request signed with it (SHA-512), whose subject names the
// organisation and the machine and which asks for the service-desk address as subjectAltName.
// On failure nothing is returned but the error.
[[nodiscard]] zorvek::Result<CsrKey> CreateCSRKEY(
    std::string_view machine_id,
    std::string_view service_desk_email = environments::SERVICE_DESK_EMAIL);

// The DER subject of the request for this identifier, exactly as the request carries it.
// Fails when the identifier or the address is not valid UTF-8.
[[nodiscard]] zorvek::Result<std::string> EncodeCsrSubject(std::string_view machine_id,
                                                           std::string_view service_desk_email);

}  // namespace libs
