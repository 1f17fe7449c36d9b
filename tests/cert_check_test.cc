// The checks of certificates a server hands back: PEM certificates only, and the certificate
// for a given key.
#include "libs/cert_check.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "helpers/openssl.h"
#include "tools/devca/dev_ca.h"

namespace {

// A CA and a leaf certificate it signs for the name leaf.
struct Pki {
  devca::KeyAndCert ca, leaf;
};

const Pki& TestPki() {
  // Built once on the first call and shared by every later test.
  static const Pki pki = [] {
    auto ca = devca::MakeCa("Check Test CA");
    auto leaf = devca::MakeServerCert(*ca, "leaf", {"leaf"});
    return Pki{*ca, *leaf};
  }();
  return pki;
}

// The same key written another way: PKCS #1 ("RSA PRIVATE KEY"), or encrypted PKCS #8.
std::string Rewritten(const std::string& key_pem, bool encrypted) {
  helpers::BioPtr in(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  helpers::EvpPkeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  helpers::BioPtr out(BIO_new(BIO_s_mem()));
  if (encrypted) {
    // A static writable buffer, because the PKCS #8 writer takes a non-const passphrase; the 6
    // passed is its length.
    static char pass[] = "secret";
    PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), EVP_aes_128_cbc(), pass, 6, nullptr,
                                  nullptr);
  } else {
    // The traditional writer gives the PKCS #1 form instead of PKCS #8.
    PEM_write_bio_PrivateKey_traditional(out.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                         nullptr);
  }
  return helpers::BioContents(out.get());
}

TEST(CertCheckTest, ParsesCertificatesAndNothingElse) {
  const Pki& pki = TestPki();
  auto one = libs::ParsePemCertificates(pki.leaf.cert_pem);
  ASSERT_TRUE(one) << one.error().text;
  EXPECT_EQ(one->size(), 1u);
  // Leading CR LF and blank lines between blocks are accepted; two blocks give two certificates.
  auto two = libs::ParsePemCertificates("\r\n" + pki.leaf.cert_pem + "\n\n" + pki.ca.cert_pem);
  ASSERT_TRUE(two) << two.error().text;
  EXPECT_EQ(two->size(), 2u);

  // Empty or blank input, plain text, a key block, text before the first block and a trailing END
  // line with no BEGIN are each rejected as a whole.
  for (const std::string& bad :
       {std::string(), std::string(" \n"), std::string("hello"), pki.leaf.key_pem,
        "text before\n" + pki.leaf.cert_pem, pki.leaf.cert_pem + "-----END CERTIFICATE-----\n"}) {
    EXPECT_FALSE(libs::ParsePemCertificates(bad)) << bad;
  }
}

TEST(CertCheckTest, MatchesTheCertificateAgainstAnyFormOfItsKey) {
  const Pki& pki = TestPki();
  for (const std::string& key : {pki.leaf.key_pem, Rewritten(pki.leaf.key_pem, false)}) {
    auto matches = libs::CertificateMatchesKey(pki.leaf.cert_pem + pki.ca.cert_pem, key);
    ASSERT_TRUE(matches) << matches.error().text;
    EXPECT_TRUE(*matches);
  }
  // A key that parses but belongs to another certificate gives false, not an error.
  auto other = libs::CertificateMatchesKey(pki.leaf.cert_pem, pki.ca.key_pem);
  ASSERT_TRUE(other) << other.error().text;
  EXPECT_FALSE(*other);
  // Only the first certificate counts.
  auto chain_first = libs::CertificateMatchesKey(pki.ca.cert_pem + pki.leaf.cert_pem,
                                                 pki.leaf.key_pem);
  ASSERT_TRUE(chain_first);
  EXPECT_FALSE(*chain_first);

  // What does not parse is an error; an encrypted key is not asked a passphrase for.
  EXPECT_FALSE(libs::CertificateMatchesKey(pki.leaf.cert_pem, "not a key"));
  EXPECT_FALSE(libs::CertificateMatchesKey(pki.leaf.cert_pem, Rewritten(pki.leaf.key_pem, true)));
  EXPECT_FALSE(libs::CertificateMatchesKey("not a certificate", pki.leaf.key_pem));
}

}  // namespace
