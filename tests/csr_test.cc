// The key and request are checked the way the enrollment service reads them: parsed by
// OpenSSL from the PEM text, never through our own encoder. Expected subjects are written out
// byte by byte below. Every RSA 4096 key costs seconds, so each test makes as few as it can
// and checks everything it can on each.
#include "libs/csr.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "environments/environments.h"
#include "helpers/openssl.h"

namespace {

using helpers::BioPtr;
using helpers::EvpPkeyPtr;
using helpers::X509ReqPtr;

constexpr std::string_view kFingerprint =
    "3f9a0c51d2e84b7f6a1c09e5b3d7f2a4c8e16b0d5f9a3e7c2b4d6f8a0c1e3b5d";

std::string Hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// RDNs 1 to 5, the same for every machine (95 bytes): each a SET of one SEQUENCE of the OID
// and a PrintableString.
std::string FixedRdns() {
  return Hex("310b3009060355040613024954") +                         // C=IT
         Hex("310b3009060355040813025641") +                         // ST=VA
         Hex("3111300f06035504071308") + "Morvento" +                // L
         Hex("311f301d060355040a1316") + "Zorvek Informatica SPA" +  // O
         Hex("310f300d060355040b1306") + "Qestra";                   // OU
}

// The e-mail pair of the last RDN for the test build's address (23 bytes, UTF8String).
std::string EmailPair() {
  EXPECT_EQ(environments::SERVICE_DESK_EMAIL, "servicedesk@zorvek.test");
  return Hex("302406092a864886f70d0109010c17") + "servicedesk@zorvek.test";
}

struct SubjectCase {
  std::string name;
  std::string id;
  std::string der;
};

std::vector<SubjectCase> SubjectCases() {
  std::string hex(kFingerprint);
  std::string a28(28, 'a');
  std::string a200(200, 'a');
  return {
      // 64 hex digits: PrintableString twice; the e-mail pair (30 24) sorts before the
      // identifier pair (30 48).
      {"fingerprint", hex,
       Hex("3082011c") + FixedRdns() + Hex("3149304706035504031340") + hex + Hex("3170") +
           EmailPair() + Hex("304806042e09b6391340") + hex},
      // No common name; the identifier pair is an empty PrintableString and, being shorter,
      // comes first.
      {"empty", "",
       Hex("308191") + FixedRdns() + Hex("3130") + Hex("300806042e09b6391300") + EmailPair()},
      // & is not printable: UTF8String in both places.
      {"ampersand", "R&D",
       Hex("3081a2") + FixedRdns() +
           Hex("310c300a0603550403"
               "0c03") +
           "R&D" + Hex("3133") +
           Hex("300b06042e09b639"
               "0c03") +
           "R&D" + EmailPair()},
      {"non_ascii", "M\xc3\xbcller",
       Hex("3081aa") + FixedRdns() +
           Hex("3110300e0603550403"
               "0c07") +
           "M\xc3\xbcller" + Hex("3137") +
           Hex("300f06042e09b639"
               "0c07") +
           "M\xc3\xbcller" + EmailPair()},
      // Both pairs 36 bytes long: the OID decides (04 before 09), identifier first.
      {"same_length_pairs", a28,
       Hex("3081d4") + FixedRdns() +
           Hex("31253023060355040313"
               "1c") +
           a28 + Hex("314c") + Hex("302406042e09b639131c") + a28 + EmailPair()},
      // Long-form lengths everywhere; the e-mail pair first.
      {"long_identifier", a200,
       Hex("30820232") + FixedRdns() +
           Hex("3181d33081d00603550403"
               "1381c8") +
           a200 + Hex("3181fa") + EmailPair() +
           Hex("3081d106042e09b639"
               "1381c8") +
           a200},
  };
}

void PrintTo(const SubjectCase& c, std::ostream* os) { *os << c.name; }

class SubjectEncoding : public testing::TestWithParam<SubjectCase> {};

TEST_P(SubjectEncoding, MatchesHandWrittenDer) {
  auto der = libs::EncodeCsrSubject(GetParam().id, environments::SERVICE_DESK_EMAIL);
  ASSERT_TRUE(der.has_value()) << der.error().text;
  EXPECT_EQ(ToHex(*der), ToHex(GetParam().der));
}

INSTANTIATE_TEST_SUITE_P(Cases, SubjectEncoding, testing::ValuesIn(SubjectCases()),
                         [](const auto& info) { return info.param.name; });

const SubjectCase& CaseNamed(std::string_view name) {
  static const std::vector<SubjectCase> cases = SubjectCases();
  for (const auto& c : cases) {
    if (c.name == name) return c;
  }
  throw std::logic_error("no such case");
}

// Every ASCII character on its own as identifier: only letters, digits, space and
// ' ( ) + , - . / : = ? keep the PrintableString type.
TEST(SubjectEncodingStringType, EachAsciiCharacter) {
  const std::string printable_punctuation = " '()+,-./:=?";
  for (int c = 1; c < 128; ++c) {
    std::string id(1, static_cast<char>(c));
    bool printable = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     printable_punctuation.find(static_cast<char>(c)) != std::string::npos;
    std::string tag = printable ? Hex("13") : Hex("0c");
    auto der = libs::EncodeCsrSubject(id, environments::SERVICE_DESK_EMAIL);
    ASSERT_TRUE(der.has_value()) << c;
    EXPECT_NE(der->find(Hex("310a30080603550403") + tag + Hex("01") + id), std::string::npos)
        << "character " << c;
    EXPECT_NE(der->find(Hex("06042e09b639") + tag + Hex("01") + id), std::string::npos)
        << "character " << c;
  }
}

// An address without characters outside PrintableString would be one; the at sign is what
// makes the usual address a UTF8String.
TEST(SubjectEncodingStringType, AddressTypeFollowsTheSameRule) {
  auto der = libs::EncodeCsrSubject("x", "service desk");
  ASSERT_TRUE(der.has_value());
  EXPECT_NE(der->find(Hex("06092a864886f70d010901130c") + "service desk"), std::string::npos);
}

// ---- reading the outputs back ------------------------------------------------------------

std::string BytesOf(const unsigned char* p, int len) {
  return len > 0 ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len))
                 : std::string();
}

// Checks the PEM text layout and gives the DER it carries.
std::string PemDer(const std::string& pem, std::string_view label) {
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  EXPECT_EQ(pem.find('\r'), std::string::npos);
  EXPECT_TRUE(pem.ends_with('\n'));
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < pem.size();) {
    std::size_t nl = pem.find('\n', at);
    if (nl == std::string::npos) nl = pem.size();
    lines.push_back(pem.substr(at, nl - at));
    at = nl + 1;
  }
  EXPECT_GE(lines.size(), 3u);
  if (lines.size() < 3) return {};
  EXPECT_EQ(lines.front(), begin);
  EXPECT_EQ(lines.back(), end);
  std::string base64;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    if (i + 2 < lines.size()) {
      EXPECT_EQ(lines[i].size(), 64u) << "line " << i;
    } else {
      EXPECT_GE(lines[i].size(), 4u);
      EXPECT_LE(lines[i].size(), 64u);
    }
    EXPECT_EQ(lines[i].find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos)
        << "line " << i << " is not base64 (a header field?)";
    base64 += lines[i];
  }
  std::string der(base64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                          reinterpret_cast<const unsigned char*>(base64.data()),
                          static_cast<int>(base64.size()));
  EXPECT_GT(n, 0);
  if (n <= 0) return {};
  std::size_t padding = base64.ends_with("==") ? 2 : base64.ends_with('=') ? 1 : 0;
  der.resize(static_cast<std::size_t>(n) - padding);
  return der;
}

X509ReqPtr ParseRequest(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509ReqPtr(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
}

std::string SubjectDer(X509_REQ* req) {
  unsigned char* p = nullptr;
  int len = i2d_X509_NAME(X509_REQ_get_subject_name(req), &p);
  std::string out = BytesOf(p, len);
  OPENSSL_free(p);
  return out;
}

std::string SignatureBytes(X509_REQ* req) {
  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* alg = nullptr;
  X509_REQ_get0_signature(req, &sig, &alg);
  return BytesOf(ASN1_STRING_get0_data(sig), ASN1_STRING_length(sig));
}

// The key as a PKCS #1 RSAPrivateKey (OpenSSL's "type-specific" structure only).
EvpPkeyPtr DecodePkcs1Key(const std::string& der) {
  EVP_PKEY* key = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, helpers::OpenSslDeleter<OSSL_DECODER_CTX_free>> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "RSA",
                                    OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr));
  if (!ctx) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::size_t len = der.size();
  if (OSSL_DECODER_from_data(ctx.get(), &p, &len) != 1 || len != 0) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return EvpPkeyPtr(key);
}

// Everything an outside reader checks in one result; gives the parsed request.
X509ReqPtr CheckRequestAndKey(const libs::CsrKey& out, const std::string& expected_subject) {
  std::string request_der = PemDer(out.csr_pem, "CERTIFICATE REQUEST");
  X509ReqPtr req = ParseRequest(out.csr_pem);
  EXPECT_TRUE(req) << "request PEM does not parse";
  if (!req) return req;
  {
    unsigned char* p = nullptr;
    int len = i2d_X509_REQ(req.get(), &p);
    EXPECT_EQ(ToHex(BytesOf(p, len)), ToHex(request_der));
    OPENSSL_free(p);
  }

  EXPECT_EQ(X509_REQ_get_version(req.get()), 0);
  EXPECT_EQ(ToHex(SubjectDer(req.get())), ToHex(expected_subject));

  // Signature: SHA-512 with RSA, NULL parameters, valid under the request's own key.
  EVP_PKEY* public_key = X509_REQ_get0_pubkey(req.get());
  EXPECT_NE(public_key, nullptr);
  if (public_key == nullptr) return req;
  EXPECT_EQ(X509_REQ_verify(req.get(), public_key), 1);
  EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_sha512WithRSAEncryption);
  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* sig_alg = nullptr;
  X509_REQ_get0_signature(req.get(), &sig, &sig_alg);
  int param_type = -1;
  X509_ALGOR_get0(nullptr, &param_type, nullptr, sig_alg);
  EXPECT_EQ(param_type, V_ASN1_NULL);

  // Public key: rsaEncryption with NULL parameters, 4096 bits, exponent 65537.
  X509_ALGOR* key_alg = nullptr;
  ASN1_OBJECT* key_oid = nullptr;
  X509_PUBKEY_get0_param(&key_oid, nullptr, nullptr, &key_alg, X509_REQ_get_X509_PUBKEY(req.get()));
  EXPECT_EQ(OBJ_obj2nid(key_oid), NID_rsaEncryption);
  param_type = -1;
  X509_ALGOR_get0(nullptr, &param_type, nullptr, key_alg);
  EXPECT_EQ(param_type, V_ASN1_NULL);
  EXPECT_EQ(EVP_PKEY_get_base_id(public_key), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(public_key), 4096);
  BIGNUM* e = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(public_key, OSSL_PKEY_PARAM_RSA_E, &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);

  // Exactly one attribute, the extension request, holding one non-critical subjectAltName
  // with one rfc822Name, an IA5String.
  EXPECT_EQ(X509_REQ_get_attr_count(req.get()), 1);
  X509_ATTRIBUTE* attr = X509_REQ_get_attr(req.get(), 0);
  EXPECT_EQ(OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attr)), NID_ext_req);
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
  EXPECT_EQ(sk_X509_EXTENSION_num(exts), 1);
  if (sk_X509_EXTENSION_num(exts) == 1) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), NID_subject_alt_name);
    EXPECT_EQ(X509_EXTENSION_get_critical(ext), 0);
    auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
    EXPECT_EQ(sk_GENERAL_NAME_num(names), 1);
    if (sk_GENERAL_NAME_num(names) == 1) {
      GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
      int type = -1;
      auto* email = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(name, &type));
      EXPECT_EQ(type, GEN_EMAIL);
      EXPECT_EQ(ASN1_STRING_type(email), V_ASN1_IA5STRING);
      EXPECT_EQ(BytesOf(ASN1_STRING_get0_data(email), ASN1_STRING_length(email)),
                environments::SERVICE_DESK_EMAIL);
    }
    GENERAL_NAMES_free(names);
    // In the request's own bytes: the extension is OID then OCTET STRING, with no critical
    // field, and its value is SEQUENCE { [1] address }.
    std::string address(environments::SERVICE_DESK_EMAIL);
    EXPECT_NE(request_der.find(Hex("30220603551d11041b30198117") + address), std::string::npos);
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);

  // The key: PKCS #1 (version 0, two primes, modulus INTEGER right after the version, which
  // PKCS #8 would not have), the private half of the request's key.
  std::string key_der = PemDer(out.key_pem, "RSA PRIVATE KEY");
  EXPECT_EQ(ToHex(key_der.substr(4, 4)), "02010002");
  EvpPkeyPtr key = DecodePkcs1Key(key_der);
  EXPECT_TRUE(key) << "key is not a PKCS #1 RSAPrivateKey";
  if (key) {
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 4096);
    EXPECT_EQ(EVP_PKEY_eq(key.get(), public_key), 1);
  }
  return req;
}

// Two enrollments of one machine: each request complete and valid; the same subject bytes,
// fresh keys and signatures.
TEST(CreateCsrKey, FingerprintRequestsShareSubjectButNotKeys) {
  const SubjectCase& c = CaseNamed("fingerprint");
  auto first = libs::CreateCSRKEY(c.id);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  auto second = libs::CreateCSRKEY(c.id);
  ASSERT_TRUE(second.has_value()) << second.error().text;

  X509ReqPtr req1, req2;
  {
    SCOPED_TRACE("first");
    req1 = CheckRequestAndKey(*first, c.der);
  }
  {
    SCOPED_TRACE("second");
    req2 = CheckRequestAndKey(*second, c.der);
  }
  ASSERT_TRUE(req1 && req2);
  EXPECT_EQ(SubjectDer(req1.get()), SubjectDer(req2.get()));
  EXPECT_NE(EVP_PKEY_eq(X509_REQ_get0_pubkey(req1.get()), X509_REQ_get0_pubkey(req2.get())), 1);
  EXPECT_NE(SignatureBytes(req1.get()), SignatureBytes(req2.get()));
  EXPECT_NE(first->key_pem, second->key_pem);
  EXPECT_NE(first->csr_pem, second->csr_pem);
}

// The cases where the subject differs most from what OpenSSL would write by itself.
TEST(CreateCsrKey, EmptyAndNonPrintableIdentifiersKeepTheirSubject) {
  for (std::string_view name : {"empty", "non_ascii"}) {
    SCOPED_TRACE(name);
    const SubjectCase& c = CaseNamed(name);
    auto out = libs::CreateCSRKEY(c.id);
    ASSERT_TRUE(out.has_value()) << out.error().text;
    CheckRequestAndKey(*out, c.der);
  }
}

TEST(CreateCsrKey, InvalidUtf8IdentifierIsRefused) {
  for (std::string_view id :
       {std::string_view("\xff"), std::string_view("abc\xc3"), std::string_view("\xc0\xaf"),
        std::string_view("\xed\xa0\x80"), std::string_view("ok\x80ok")}) {
    auto out = libs::CreateCSRKEY(id);
    ASSERT_FALSE(out.has_value()) << ToHex(id);
    EXPECT_EQ(out.error().text,
              "Error encoding the request subject: the machine identifier is not valid UTF-8");
  }
}

TEST(CreateCsrKey, NonAsciiAddressIsRefused) {
  auto out = libs::CreateCSRKEY(kFingerprint, "d\xc3\xa9sk@zorvek.test");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().text,
            "Error creating the certificate request: the service-desk e-mail address is not "
            "plain ASCII");
}

}  // namespace
