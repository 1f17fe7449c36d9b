// A development certificate authority for loopback HTTPS: the reference services and the
// tests make one at start and hand its certificate to clients through SSL_CERT_FILE.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace devca {

struct KeyAndCert {
  std::string key_pem;
  std::string cert_pem;
};

// A self-signed CA (RSA 2048, valid for a day back and ten years forward).
zorvek::Result<KeyAndCert> MakeCa(std::string_view common_name);

// A server certificate signed by `ca` for the given DNS names and loopback addresses.
zorvek::Result<KeyAndCert> MakeServerCert(const KeyAndCert& ca, std::string_view common_name,
                                          const std::vector<std::string>& dns_names);

}  // namespace devca
