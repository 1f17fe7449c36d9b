// Certificates with chosen faults for client tests: issued by a given CA for a given key,
// with chosen validity and names (an expired server certificate, an agent certificate for
// another key).
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct CertSpec {
  std::string common_name;
  std::vector<std::string> dns_names;  // subjectAltName DNS entries (none: no extension)
  long not_before_offset_s = -3600;    // from now
  long not_after_offset_s = 30L * 24 * 3600;
};

// A certificate (PEM) for the public key of `key_pem`, signed by the CA. Throws on failure.
std::string IssueCertificate(const std::string& ca_key_pem, const std::string& ca_cert_pem,
                             const std::string& key_pem, const CertSpec& spec);

// A fresh RSA 2048 private key (PEM).
std::string NewKeyPem();

}  // namespace testing_support
