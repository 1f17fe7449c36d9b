/*
 * Makes a fresh RSA 2048 key and a certificate request signed with it using SHA-512. The subject
 * has a fixed O entry, a CN equal to the id when the id is not empty, and the 1.6.9.6969 entry
 * always set to the id. Returns the request PEM and the private key PEM as a CsrKey, and throws
 * when key generation or signing fails.
 */
#include "test_csr.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <stdexcept>
#include <string>

#include "helpers/openssl.h"

namespace testing_support {

libs::CsrKey MakeTestCsr(std::string_view machine_id) {
  helpers::EvpPkeyPtr key(EVP_RSA_gen(2048));
  if (!key) throw std::runtime_error("test key generation failed");
  helpers::X509ReqPtr req(X509_REQ_new());
  // Request version field 0, which encodes the only defined request version.
  X509_REQ_set_version(req.get(), 0);
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  std::string id(machine_id);
  // Points into id, which stays alive while every entry below is added.
  auto* bytes = reinterpret_cast<const unsigned char*>(id.c_str());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Zorvek Test"), -1, -1, 0);
  // An empty id leaves CN out, but the next entry is still attempted with the empty value.
  if (!id.empty()) X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, bytes, -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "1.6.9.6969", MBSTRING_UTF8, bytes, -1, -1, 0);
  X509_REQ_set_pubkey(req.get(), key.get());
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha512()) == 0) {
    throw std::runtime_error("test request signing failed");
  }
  helpers::BioPtr rbio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509_REQ(rbio.get(), req.get());
  helpers::BioPtr kbio(BIO_new(BIO_s_mem()));
  // The traditional form writes an RSA key as PKCS#1 PEM rather than PKCS#8.
  PEM_write_bio_PrivateKey_traditional(kbio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                       nullptr);
  return {helpers::BioContents(rbio.get()), helpers::BioContents(kbio.get())};
}

}  // namespace testing_support
