#include "libs/request_check.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "helpers/openssl.h"

namespace libs {
namespace {

zorvek::Result<helpers::EvpPkeyPtr> ReadPrivateKey(std::string_view key_pem) {
  helpers::BioPtr bio = helpers::MemoryBio(key_pem);
  // No pass phrase callback: an encrypted key is not one of ours and fails to load.
  helpers::EvpPkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                              : nullptr);
  if (!key) return zorvek::Fail("read private key: " + helpers::OpenSslErrorText("no PEM key"));
  return key;
}

// Compares public keys: EVP_PKEY_eq looks at the public half only, which is what a request
// carries.
bool SamePublicKey(EVP_PKEY* a, EVP_PKEY* b) {
  bool same = EVP_PKEY_eq(a, b) == 1;
  ERR_clear_error();  // a type mismatch leaves an entry that is no failure of ours
  return same;
}

}  // namespace

zorvek::Result<bool> RequestMatchesKey(std::string_view csr_pem, std::string_view key_pem) {
  helpers::BioPtr bio = helpers::MemoryBio(csr_pem);
  helpers::X509ReqPtr req(bio ? PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr)
                              : nullptr);
  if (!req) return zorvek::Fail("read request: " + helpers::OpenSslErrorText("no PEM request"));
  auto key = ReadPrivateKey(key_pem);
  if (!key) return std::unexpected(key.error());
  EVP_PKEY* req_key = X509_REQ_get0_pubkey(req.get());
  if (req_key == nullptr) return zorvek::Fail("the request carries no readable public key");
  return SamePublicKey(req_key, key->get());
}

}  // namespace libs
