#include "libs/cert_check.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "helpers/openssl.h"

namespace libs {
namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
constexpr std::string_view kWhiteSpace = " \t\r\n";

// The certificate of a DER text that holds exactly one, or nothing.
helpers::X509Ptr ParseDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  helpers::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return nullptr;  // trailing bytes after the certificate
  }
  return cert;
}

// Never prompts: a key that needs a passphrase simply does not parse.
int NoPassphrase(char*, int, int, void*) { return 0; }

}  // namespace

zorvek::Result<std::vector<std::string>> ParsePemCertificates(std::string_view pem) {
  std::vector<std::string> ders;
  std::size_t pos = 0;
  for (;;) {
    pos = pem.find_first_not_of(kWhiteSpace, pos);
    if (pos == std::string_view::npos) break;
    const std::string nth = "certificate " + std::to_string(ders.size() + 1);
    if (pem.substr(pos, kBegin.size()) != kBegin) {
      if (ders.empty()) return zorvek::Fail("the text does not start with a PEM certificate");
      return zorvek::Fail("text that is no PEM certificate follows certificate " +
                          std::to_string(ders.size()));
    }
    std::size_t end = pem.find(kEnd, pos + kBegin.size());
    if (end == std::string_view::npos) return zorvek::Fail(nth + " has no end line");
    end += kEnd.size();
    // OpenSSL's reader decodes the block; the slice keeps it from skipping anything.
    std::string block(pem.substr(pos, end - pos));
    block += '\n';
    helpers::BioPtr bio = helpers::MemoryBio(block);
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      return zorvek::Fail(nth + " is not well-formed PEM",
                          {helpers::OpenSslErrorText("bad base64 or line structure")});
    }
    std::string der(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!ParseDer(der)) {
      return zorvek::Fail(nth + " is not an X.509 certificate",
                          {helpers::OpenSslErrorText("trailing data after the certificate")});
    }
    ders.push_back(std::move(der));
    pos = end;
  }
  if (ders.empty()) return zorvek::Fail("the text holds no PEM certificate");
  return ders;
}

zorvek::Result<bool> CertificateMatchesKey(std::string_view certificate_pem,
                                           std::string_view private_key_pem) {
  auto ders = ParsePemCertificates(certificate_pem);
  if (!ders) return std::unexpected(ders.error());
  helpers::X509Ptr cert = ParseDer(ders->front());
  if (!cert) return zorvek::Fail("the certificate does not parse");

  helpers::BioPtr bio = helpers::MemoryBio(private_key_pem);
  helpers::EvpPkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, &NoPassphrase, nullptr)
                              : nullptr);
  if (!key) {
    return zorvek::Fail("the private key does not parse",
                        {helpers::OpenSslErrorText("not a PEM private key")});
  }
  const EVP_PKEY* public_key = X509_get0_pubkey(cert.get());
  if (public_key == nullptr) {
    return zorvek::Fail("the certificate's public key does not parse",
                        {helpers::OpenSslErrorText("unsupported key")});
  }
  // 1: the same key; 0: another key; negative: another type, or not comparable.
  return EVP_PKEY_eq(public_key, key.get()) == 1;
}

}  // namespace libs
