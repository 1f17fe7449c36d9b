/*
 * Makes test keys and CA-signed certificates with OpenSSL. NewKeyPem generates an RSA 2048 key and
 * writes it as unencrypted PEM. IssueCertificate parses the CA key, the CA certificate and the
 * subject key. It then fills a version 3 certificate from the CertSpec, adds subjectAltName only
 * when DNS names are given, signs it with SHA-256 and returns PEM. Unreadable input or a failed
 * signature throws std::runtime_error.
 */
#include "test_certs.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "helpers/openssl.h"

namespace testing_support {
namespace {

// Throws instead of returning null, so no caller goes on to sign with or embed a missing key.
helpers::EvpPkeyPtr ReadKey(const std::string& pem) {
  helpers::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  helpers::EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) throw std::runtime_error("test certificate: unreadable key");
  return key;
}

}  // namespace

std::string NewKeyPem() {
  helpers::EvpPkeyPtr key(EVP_RSA_gen(2048));
  if (!key) throw std::runtime_error("test key generation failed");
  helpers::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return helpers::BioContents(bio.get());
}

std::string IssueCertificate(const std::string& ca_key_pem, const std::string& ca_cert_pem,
                             const std::string& key_pem, const CertSpec& spec) {
  helpers::EvpPkeyPtr ca_key = ReadKey(ca_key_pem);
  helpers::EvpPkeyPtr key = ReadKey(key_pem);
  helpers::BioPtr cbio(BIO_new_mem_buf(ca_cert_pem.data(), static_cast<int>(ca_cert_pem.size())));
  helpers::X509Ptr ca(PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr));
  if (!ca) throw std::runtime_error("test certificate: unreadable CA certificate");

  helpers::X509Ptr cert(X509_new());
  // The value 2 encodes X.509 version 3, which extensions such as subjectAltName require.
  X509_set_version(cert.get(), 2);
  // Shared by every call in the process: the first certificate gets 7001, the next 7002, and so
  // on, so certificates from one CA never repeat a serial.
  static long serial = 7000;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  // Offsets are seconds from now. The defaults give a validity from one hour ago to 30 days ahead,
  // and a negative not_after gives an expired certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.not_before_offset_s);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.not_after_offset_s);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1,
                             -1, 0);
  // Copying the CA's subject as issuer is what lets a verifier link this certificate to the CA.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  X509_set_pubkey(cert.get(), key.get());
  if (!spec.dns_names.empty()) {
    std::string san;
    // For example, {"localhost", "a.test"} becomes "DNS:localhost,DNS:a.test".
    for (const auto& dns : spec.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, ca.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    if (ext == nullptr) throw std::runtime_error("test certificate: bad subjectAltName");
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("test certificate: signing failed");
  }
  helpers::BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), cert.get());
  return helpers::BioContents(out.get());
}

}  // namespace testing_support
