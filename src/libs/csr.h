// A fresh RSA key and a PKCS #10 request for one machine identifier, as PEM texts.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace libs {

struct CsrKey {
  std::string csr_pem;  // "CERTIFICATE REQUEST"
  std::string key_pem;  // "RSA PRIVATE KEY" (PKCS #1)
};

[[nodiscard]] zorvek::Result<CsrKey> CreateCSRKEY(std::string_view machine_id);

}  // namespace libs
