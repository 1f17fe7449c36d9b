/*
 * Builds a development PKI with OpenSSL: MakeCa creates a self-signed CA, and MakeServerCert
 * parses that CA back from PEM and signs a new server certificate with it. Both follow the same
 * steps. Each makes a fresh RSA key and gets a bare certificate from NewCert with subject, serial
 * and validity. Each then sets issuer and public key, adds extensions through AddExt, signs with
 * SHA-256 and writes key and certificate out as PEM. Keys are written unencrypted, so a KeyAndCert
 * from MakeCa can go straight back into MakeServerCert.
 */
#include "tools/devca/dev_ca.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "helpers/openssl.h"

namespace devca {
namespace {

using helpers::BioPtr;
using helpers::EvpPkeyPtr;
using helpers::X509Ptr;

zorvek::Result<EvpPkeyPtr> NewRsaKey() {
  EvpPkeyPtr key(EVP_RSA_gen(2048));
  if (!key) return zorvek::Fail(helpers::OpenSslErrorText("RSA key generation failed"));
  return key;
}

std::string KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // With no cipher and no passphrase the key is written as plain PEM, which ReadKey reads back
  // without a password.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return helpers::BioContents(bio.get());
}

std::string CertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return helpers::BioContents(bio.get());
}

bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names both issuer and subject, so extensions that refer to them, such as the
  // subject key identifier hash, can be computed. For a self-signed CA both are the same
  // certificate.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext keeps its own copy, so the extension made here is freed whether adding it
  // succeeded or not.
  X509_EXTENSION_free(ext);
  return ok;
}

zorvek::Result<X509Ptr> NewCert(std::string_view common_name, long serial) {
  X509Ptr cert(X509_new());
  // A version field of 2 means an X.509 v3 certificate, which is needed to carry extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Validity starts a day before now, so a client whose clock runs a little behind still accepts
  // the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Zorvek Development"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(std::string(common_name).c_str()),
                             -1, -1, 0);
  return cert;
}

zorvek::Result<EvpPkeyPtr> ReadKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return zorvek::Fail(helpers::OpenSslErrorText("bad CA key"));
  return key;
}

zorvek::Result<X509Ptr> ReadCert(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return zorvek::Fail(helpers::OpenSslErrorText("bad CA certificate"));
  return cert;
}

long RandomSerial() {
  // The counter is seeded once from the clock and then counted up per call, so certificates made
  // in one run get distinct serials. For example, time % 100000 = 52345 gives 53346 first, then
  // 53347.
  static long next = 1000 + static_cast<long>(std::time(nullptr) % 100000);
  return ++next;
}

}  // namespace

zorvek::Result<KeyAndCert> MakeCa(std::string_view common_name) {
  auto key = NewRsaKey();
  if (!key) return std::unexpected(key.error());
  auto cert = NewCert(common_name, RandomSerial());
  if (!cert) return std::unexpected(cert.error());
  X509* c = cert->get();
  // Issuer equals subject, which makes the certificate self-signed.
  X509_set_issuer_name(c, X509_get_subject_name(c));
  X509_set_pubkey(c, key->get());
  // CA:TRUE and keyCertSign let this certificate sign others, and both are marked critical.
  if (!AddExt(c, c, NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExt(c, c, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExt(c, c, NID_subject_key_identifier, "hash")) {
    return zorvek::Fail(helpers::OpenSslErrorText("CA extensions failed"));
  }
  // X509_sign returns the signature size, or 0 on failure.
  if (X509_sign(c, key->get(), EVP_sha256()) == 0) {
    return zorvek::Fail(helpers::OpenSslErrorText("CA signing failed"));
  }
  return KeyAndCert{KeyPem(key->get()), CertPem(c)};
}

zorvek::Result<KeyAndCert> MakeServerCert(const KeyAndCert& ca, std::string_view common_name,
                                          const std::vector<std::string>& dns_names) {
  auto ca_key = ReadKey(ca.key_pem);
  if (!ca_key) return std::unexpected(ca_key.error());
  auto ca_cert = ReadCert(ca.cert_pem);
  if (!ca_cert) return std::unexpected(ca_cert.error());
  auto key = NewRsaKey();
  if (!key) return std::unexpected(key.error());
  auto cert = NewCert(common_name, RandomSerial());
  if (!cert) return std::unexpected(cert.error());
  X509* c = cert->get();
  // The issuer name is copied from the CA certificate, so chain building links this certificate to
  // it.
  X509_set_issuer_name(c, X509_get_subject_name(ca_cert->get()));
  X509_set_pubkey(c, key->get());
  std::string san;
  for (const auto& dns : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  san += san.empty() ? "IP:127.0.0.1,IP:::1" : ",IP:127.0.0.1,IP:::1";
  if (!AddExt(c, ca_cert->get(), NID_subject_alt_name, san.c_str()) ||
      !AddExt(c, ca_cert->get(), NID_ext_key_usage, "serverAuth") ||
      !AddExt(c, ca_cert->get(), NID_basic_constraints, "CA:FALSE")) {
    return zorvek::Fail(helpers::OpenSslErrorText("server certificate extensions failed"));
  }
  // The certificate is signed with the CA's key, not the new key, so the CA certificate verifies
  // it.
  if (X509_sign(c, ca_key->get(), EVP_sha256()) == 0) {
    return zorvek::Fail(helpers::OpenSslErrorText("server certificate signing failed"));
  }
  return KeyAndCert{KeyPem(key->get()), CertPem(c)};
}

}  // namespace devca
