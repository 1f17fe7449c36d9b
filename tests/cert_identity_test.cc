/*
 * Tests GetOrvantaIDFromCert, which reads agent.pem from the data directory and returns the last
 * commonName in the subject of the file's first usable certificate block. A block whose base64
 * fails is skipped like plain text, while one that decodes must be a whole certificate or a parse
 * error comes back. Read errors are returned unchanged, and a file with no usable block gives one
 * fixed message. Each case writes the file into a fresh TestMachine and calls the function with no
 * arguments.
 */
#include "libs/cert_identity.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "helpers/openssl.h"
#include "platform/platform.h"
#include "test_machine.h"
#include "tools/devca/dev_ca.h"

namespace {

constexpr std::string_view kAgentPem = "C:/ProgramData/ZorvekAgent/agent.pem";
// Used as the machine certificate's commonName; the tests only compare it back as the returned
// identifier.
constexpr std::string_view kFingerprint =
    "3f9a0c51d2e84b7f6a1c09e5b3d7f2a4c8e16b0d5f9a3e7c2b4d6f8a0c1e3b5d";

// A self-signed certificate whose subject is O=Zorvek followed by one commonName per entry.
std::string CertWithCommonNames(const std::vector<std::string>& common_names) {
  // A fresh P-256 key signs the certificate itself, so issuer equals subject and no CA is
  // involved.
  helpers::EvpPkeyPtr key(EVP_EC_gen("P-256"));
  helpers::X509Ptr cert(X509_new());
  // Version value 2 means an X.509 v3 certificate; it is valid from now for one hour.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Zorvek"), -1, -1, 0);
  // Entries are added in order, so the last name in the vector is the last commonName of the
  // subject.
  for (const auto& cn : common_names) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  }
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  EXPECT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
  helpers::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert.get());
  return helpers::BioContents(bio.get());
}

// A machine certificate as the enrollment service issues it, and its CA.
struct IssuedCert {
  std::string cert_pem;
  std::string ca_pem;
};

IssuedCert IssueForFingerprint() {
  auto ca = devca::MakeCa("Zorvek Test Issuing CA");
  EXPECT_TRUE(ca.has_value());
  // The fingerprint goes in as the commonName, with an empty name list.
  auto machine = devca::MakeServerCert(*ca, kFingerprint, {});
  EXPECT_TRUE(machine.has_value());
  return {machine->cert_pem, ca->cert_pem};
}

std::string CrLf(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Puts a CR before every LF, turning the whole text into CR LF line ends.
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(GetOrvantaIDFromCert, MissingFileGivesTheReadError) {
  testing_support::TestMachine machine;
  // The expected text comes from the platform's own read of the same missing path, so the function
  // must pass the read error through untouched.
  auto expected = platform::ReadWholeFile(kAgentPem);
  ASSERT_FALSE(expected.has_value());
  auto id = libs::GetOrvantaIDFromCert();
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().text, expected.error().text);
}

TEST(GetOrvantaIDFromCert, FileWithoutPemBlock) {
  const std::string no_block = "agent.pem holds no PEM block";
  // Every case below gets the same fixed message, whether the file is empty, has no block at all
  // or has only broken ones.
  for (std::string_view contents : {
           std::string_view(""),
           std::string_view("just some text\nnothing else\n"),
           // Broken blocks are not blocks: no end line, wrong end label, bad base64,
           // base64 with data after the padding, a begin line not at a line start.
           std::string_view("-----BEGIN CERTIFICATE-----\nQUJD\n"),
           std::string_view("-----BEGIN CERTIFICATE-----\nQUJD\n-----END X509 CRL-----\n"),
           std::string_view("-----BEGIN CERTIFICATE-----\nQU*D\n-----END CERTIFICATE-----\n"),
           std::string_view("-----BEGIN CERTIFICATE-----\nQQ==QUJD\n-----END CERTIFICATE-----\n"),
           std::string_view("x-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n"),
       }) {
    testing_support::TestMachine machine;
    machine.WriteFile(kAgentPem, contents);
    auto id = libs::GetOrvantaIDFromCert();
    ASSERT_FALSE(id.has_value()) << contents;
    EXPECT_EQ(id.error().text, no_block) << contents;
  }
}

// A well-formed block that does not hold a certificate: its own base64 decodes, the DER
// does not. The first block counts whatever its label, so a key in front of the
// certificate is what gets parsed.
TEST(GetOrvantaIDFromCert, FirstBlockThatIsNoCertificateGivesTheParseError) {
  helpers::EvpPkeyPtr key(EVP_EC_gen("P-256"));
  helpers::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  // A private key block comes before the certificate; its base64 is valid, so it is taken as the
  // first block and fails to parse.
  std::string key_then_cert = helpers::BioContents(bio.get()) + CertWithCommonNames({"x"});

  // A certificate's DER with one stray byte after it.
  std::string der_and_more;
  {
    std::string pem = CertWithCommonNames({"y"});
    helpers::BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    helpers::X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(cert);
    unsigned char* der = nullptr;
    int len = i2d_X509(cert.get(), &der);
    std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    // One byte past the DER: the parse has to use up the block exactly, so a trailing byte is an
    // error even though the certificate before it is whole.
    bytes += '\x05';
    helpers::BioPtr out(BIO_new(BIO_s_mem()));
    PEM_write_bio(out.get(), "CERTIFICATE", "", reinterpret_cast<unsigned char*>(bytes.data()),
                  static_cast<long>(bytes.size()));
    der_and_more = helpers::BioContents(out.get());
  }

  for (const std::string& contents : {
           // Base64 that decodes to four bytes that are not DER, and a block with no body at all.
           std::string("-----BEGIN CERTIFICATE-----\nQUJDRA==\n-----END CERTIFICATE-----\n"),
           std::string("-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"),
           key_then_cert,
           der_and_more,
       }) {
    testing_support::TestMachine machine;
    machine.WriteFile(kAgentPem, contents);
    auto id = libs::GetOrvantaIDFromCert();
    ASSERT_FALSE(id.has_value()) << contents;
    EXPECT_TRUE(id.error().text.starts_with("Error parsing the certificate in agent.pem: "))
        << id.error().text;
  }
}

// agent.pem as the activation check writes it: certificate, a line feed, the chain.
TEST(GetOrvantaIDFromCert, MachineCertificateBeforeItsChain) {
  IssuedCert issued = IssueForFingerprint();
  struct Case {
    const char* name;
    std::string contents;
  };
  // The fourth case's broken block has invalid base64, so it is skipped like the text before it,
  // unlike the decodable key block above. The last case puts a header line and a blank line after
  // BEGIN, which the reader has to step over.
  const Case cases[] = {
      {"certificate alone", issued.cert_pem},
      {"certificate then chain", issued.cert_pem + "\n" + issued.ca_pem},
      {"CR LF line ends", CrLf(issued.cert_pem + "\n" + issued.ca_pem)},
      {"text and a broken block before it",
       "Bag Attributes\n  friendlyName: agent\n-----BEGIN CERTIFICATE-----\nnot base64!\n"
       "-----END CERTIFICATE-----\n" +
           issued.cert_pem + issued.ca_pem},
      {"header fields in the block",
       "-----BEGIN CERTIFICATE-----\nComment: issued by the test\n\n" +
           issued.cert_pem.substr(issued.cert_pem.find('\n') + 1)},
  };
  for (const Case& c : cases) {
    testing_support::TestMachine machine;
    machine.WriteFile(kAgentPem, c.contents);
    auto id = libs::GetOrvantaIDFromCert();
    ASSERT_TRUE(id.has_value()) << c.name << ": " << id.error().text;
    EXPECT_EQ(*id, kFingerprint) << c.name;
  }

  // The chain alone names the CA: the order in the file decides.
  testing_support::TestMachine machine;
  // With the order swapped, the CA's commonName comes back: the first certificate in the file is
  // used, whatever it is.
  machine.WriteFile(kAgentPem, issued.ca_pem + "\n" + issued.cert_pem);
  auto id = libs::GetOrvantaIDFromCert();
  ASSERT_TRUE(id.has_value()) << id.error().text;
  EXPECT_EQ(*id, "Zorvek Test Issuing CA");
}

TEST(GetOrvantaIDFromCert, LastCommonNameOfTheSubject) {
  struct Case {
    std::vector<std::string> common_names;
    std::string expected;
  };
  // An empty name list yields an empty identifier rather than an error, and UTF-8 names come back
  // byte for byte.
  const Case cases[] = {
      {{"first", "second", "third"}, "third"},
      {{}, ""},
      {{"Zo\xc3\xab M\xc3\xbcller"}, "Zo\xc3\xab M\xc3\xbcller"},
  };
  for (const Case& c : cases) {
    testing_support::TestMachine machine;
    machine.WriteFile(kAgentPem, CertWithCommonNames(c.common_names));
    auto id = libs::GetOrvantaIDFromCert();
    ASSERT_TRUE(id.has_value()) << id.error().text;
    EXPECT_EQ(*id, c.expected);
  }
}

}  // namespace
