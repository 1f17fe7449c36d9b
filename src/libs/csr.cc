// Key pair and certificate request. The subject is encoded here by hand rather than through
// X509_NAME_add_entry: its string types and the order inside the multi-valued last RDN are
// part of what the enrollment service receives, and OpenSSL's own choices differ from ours
// (it would type the e-mail address as IA5String and the identifier by its own mask).
#include "libs/csr.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "helpers/openssl.h"
#include "libs/agent_log.h"
#include "libs/json_text.h"

namespace libs {
namespace {

using helpers::EvpPkeyCtxPtr;
using helpers::EvpPkeyPtr;
using helpers::OpenSslDeleter;
using helpers::OpenSslErrorText;
using helpers::X509NamePtr;
using helpers::X509ReqPtr;

// Key size and public exponent used by GenerateKey. The header promises an RSA 4096 key, so
// changing kKeyBits changes that contract.
constexpr int kKeyBits = 4096;
constexpr unsigned kPublicExponent = 65537;

// ---- DER -----------------------------------------------------------------------------

constexpr std::uint8_t kTagOid = 0x06;
// A value is typed PrintableString when every character passes IsPrintableStringChar, else
// UTF8String. SEQUENCE wraps each attribute and the whole name, and SET wraps each RDN.
constexpr std::uint8_t kTagUtf8String = 0x0c;
constexpr std::uint8_t kTagPrintableString = 0x13;
constexpr std::uint8_t kTagSequence = 0x30;
constexpr std::uint8_t kTagSet = 0x31;

// Contents octets of the attribute type OIDs.
constexpr std::string_view kOidCountry = "\x55\x04\x06";
constexpr std::string_view kOidState = "\x55\x04\x08";
constexpr std::string_view kOidLocality = "\x55\x04\x07";
constexpr std::string_view kOidOrganization = "\x55\x04\x0a";
constexpr std::string_view kOidOrganizationalUnit = "\x55\x04\x0b";
constexpr std::string_view kOidCommonName = "\x55\x04\x03";
constexpr std::string_view kOidEmailAddress = "\x2a\x86\x48\x86\xf7\x0d\x01\x09\x01";
constexpr std::string_view kOidMachineId = "\x2e\x09\xb6\x39";  // 1.6.9.6969

// Encodes one DER element: the tag, the definite length, then the contents. A length below 128
// takes one octet. A longer one takes 0x80 plus the count of length octets, then those octets,
// most significant first. For example, 300 content bytes give the length octets 82 01 2c, and 5
// give 05.
std::string Tlv(std::uint8_t tag, std::string_view contents) {
  std::string out(1, static_cast<char>(tag));
  std::size_t len = contents.size();
  if (len < 0x80) {
    out += static_cast<char>(len);
  } else {
    std::string octets;
    // Each low byte is inserted at the front, and the loop stops once len reaches zero, so no
    // leading zero octet is produced.
    for (; len != 0; len >>= 8) octets.insert(octets.begin(), static_cast<char>(len & 0xff));
    out += static_cast<char>(0x80 | octets.size());
    out += octets;
  }
  out += contents;
  return out;
}

// The PrintableString alphabet is letters, digits, space and the eleven listed marks. Any other
// character, such as '@' or a non-ASCII byte, sends the value to UTF8String, so an address
// containing '@' is typed UTF8String.
bool IsPrintableStringChar(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view(" '()+,-./:=?").find(c) != std::string_view::npos;
}

std::string AttributeTypeAndValue(std::string_view oid, std::string_view value) {
  // An empty value passes all_of and becomes an empty PrintableString.
  bool printable = std::ranges::all_of(value, IsPrintableStringChar);
  return Tlv(kTagSequence,
             Tlv(kTagOid, oid) + Tlv(printable ? kTagPrintableString : kTagUtf8String, value));
}

// DER orders the members of a SET by their encodings, the shorter one padded with zero
// octets at its end.
bool DerSetLess(std::string_view a, std::string_view b) {
  // Compares octet by octet up to the longer length, treating missing octets as zero. Equal
  // encodings give false, so the caller keeps its order.
  std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto ca = i < a.size() ? static_cast<std::uint8_t>(a[i]) : 0;
    auto cb = i < b.size() ? static_cast<std::uint8_t>(b[i]) : 0;
    if (ca != cb) return ca < cb;
  }
  return false;
}

// ---- PEM -----------------------------------------------------------------------------

std::string PemBlock(std::string_view label, std::string_view der) {
  std::string out = "-----BEGIN ";
  out += label;
  out += "-----\n";
  // 48 input bytes become 64 base64 characters, plus the NUL that EVP_EncodeBlock appends.
  unsigned char line[65];
  // Each 48-byte chunk is one 64-character line. The last chunk may be shorter and carries its own
  // '=' padding. Empty DER yields only the BEGIN and END lines.
  for (std::size_t i = 0; i < der.size(); i += 48) {
    int chunk = static_cast<int>(std::min<std::size_t>(48, der.size() - i));
    int n = EVP_EncodeBlock(line, reinterpret_cast<const unsigned char*>(der.data()) + i, chunk);
    out.append(reinterpret_cast<const char*>(line), static_cast<std::size_t>(n));
    out += '\n';
  }
  out += "-----END ";
  out += label;
  out += "-----\n";
  return out;
}

// A string that wipes its bytes when it goes, for the private key's DER.
struct SecretBytes {
  std::string bytes;
  ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// ---- key and request -------------------------------------------------------------------

using BignumPtr = std::unique_ptr<BIGNUM, OpenSslDeleter<BN_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, OpenSslDeleter<GENERAL_NAMES_free>>;
using EncoderCtxPtr = std::unique_ptr<OSSL_ENCODER_CTX, OpenSslDeleter<OSSL_ENCODER_CTX_free>>;
// Frees each extension on the stack, then the stack, so a pushed extension needs no separate free.
struct ExtensionStackDeleter {
  void operator()(STACK_OF(X509_EXTENSION) * s) const {
    sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
  }
};
using ExtensionStackPtr = std::unique_ptr<STACK_OF(X509_EXTENSION), ExtensionStackDeleter>;

// Builds an RSA key with 4096 bits, two primes and exponent 65537. Every set-up failure and a
// generation failure share one headline and differ only in the OpenSSL detail. The BIGNUM stays
// owned here and is freed on return.
zorvek::Result<EvpPkeyPtr> GenerateKey() {
  constexpr const char* kFailed = "Error generating the RSA key";
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  BignumPtr exponent(BN_new());
  if (!ctx || !exponent || BN_set_word(exponent.get(), kPublicExponent) != 1 ||
      EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kKeyBits) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) <= 0 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) <= 0) {
    return zorvek::Fail(kFailed, {OpenSslErrorText("key generation set-up failed")});
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &raw) <= 0) {
    return zorvek::Fail(kFailed, {OpenSslErrorText("key generation failed")});
  }
  return EvpPkeyPtr(raw);
}

// The request's subjectAltName extension: one rfc822Name, the service-desk address.
zorvek::Status AddEmailAltName(X509_REQ* req, std::string_view email) {
  // Until set0 hands value to name, and the push hands name to names, each object has its own
  // owner. That is why each failure path frees exactly the objects not yet handed over.
  GeneralNamesPtr names(GENERAL_NAMES_new());
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_IA5STRING* value = ASN1_IA5STRING_new();
  if (!names || name == nullptr || value == nullptr ||
      ASN1_STRING_set(value, email.data(), static_cast<int>(email.size())) != 1) {
    GENERAL_NAME_free(name);
    ASN1_IA5STRING_free(value);
    return zorvek::Fail(OpenSslErrorText("out of memory"));
  }
  // From here, freeing name also frees value.
  GENERAL_NAME_set0_value(name, GEN_EMAIL, value);
  if (sk_GENERAL_NAME_push(names.get(), name) <= 0) {
    GENERAL_NAME_free(name);
    return zorvek::Fail(OpenSslErrorText("out of memory"));
  }
  ExtensionStackPtr extensions(sk_X509_EXTENSION_new_null());
  X509_EXTENSION* alt_name = X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get());
  if (!extensions || alt_name == nullptr) {
    X509_EXTENSION_free(alt_name);
    return zorvek::Fail(OpenSslErrorText("cannot encode the subjectAltName"));
  }
  if (sk_X509_EXTENSION_push(extensions.get(), alt_name) <= 0) {
    X509_EXTENSION_free(alt_name);
    return zorvek::Fail(OpenSslErrorText("out of memory"));
  }
  // Adds the stack as the extensionRequest attribute. The stack and its extension are still freed
  // by ExtensionStackPtr afterwards.
  if (X509_REQ_add_extensions(req, extensions.get()) != 1) {
    return zorvek::Fail(OpenSslErrorText("cannot add the extension request"));
  }
  return {};
}

// Takes the hand-made subject as it is: decoding keeps the original bytes, and an unmodified
// name is written back from them.
zorvek::Status SetRawSubject(X509_REQ* req, const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509NamePtr name(d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size())));
  // p advances past what d2i consumed, so bytes trailing the name are refused, as is a name that
  // does not decode.
  if (!name || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return zorvek::Fail(OpenSslErrorText("the subject does not decode"));
  }
  if (X509_REQ_set_subject_name(req, name.get()) != 1) {
    return zorvek::Fail(OpenSslErrorText("cannot set the subject"));
  }
  // Encodes the subject back out of the request and compares it byte for byte with the input. If
  // OpenSSL had rebuilt the encoding, the string types or member order could differ from
  // EncodeCsrSubject's, so the request is refused instead.
  unsigned char* out = nullptr;
  int len = i2d_X509_NAME(X509_REQ_get_subject_name(req), &out);
  bool same = len == static_cast<int>(der.size()) && std::memcmp(der.data(), out, der.size()) == 0;
  OPENSSL_free(out);
  if (!same) return zorvek::Fail("the subject was re-encoded");
  return {};
}

// Fills the version, subject, public key and extension request, then signs with SHA-512. Signing
// must come last because the signature covers every field set before it. Returns the signed
// request's DER.
zorvek::Result<std::string> RequestDer(EVP_PKEY* key, const std::string& subject,
                                       std::string_view email) {
  X509ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) {
    return zorvek::Fail(OpenSslErrorText("out of memory"));
  }
  if (auto ok = SetRawSubject(req.get(), subject); !ok) return std::unexpected(ok.error());
  if (X509_REQ_set_pubkey(req.get(), key) != 1) {
    return zorvek::Fail(OpenSslErrorText("cannot set the public key"));
  }
  if (auto ok = AddEmailAltName(req.get(), email); !ok) return std::unexpected(ok.error());
  if (X509_REQ_sign(req.get(), key, EVP_sha512()) <= 0) {
    return zorvek::Fail(OpenSslErrorText("signing failed"));
  }
  unsigned char* der = nullptr;
  int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) return zorvek::Fail(OpenSslErrorText("cannot encode the request"));
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

// The RSAPrivateKey structure of PKCS #1 (OpenSSL's "type-specific" form for RSA).
zorvek::Result<std::string> Pkcs1PrivateKeyPem(EVP_PKEY* key) {
  // Asks for the key pair as DER in the RSA-specific structure. Zero matching encoders means no
  // provider offers that form, which is reported before any encoding.
  EncoderCtxPtr ctx(OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "DER",
                                                  "type-specific", nullptr));
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0) {
    return zorvek::Fail(OpenSslErrorText("no PKCS #1 encoder"));
  }
  unsigned char* data = nullptr;
  std::size_t len = 0;
  if (OSSL_ENCODER_to_data(ctx.get(), &data, &len) != 1) {
    return zorvek::Fail(OpenSslErrorText("cannot encode the private key"));
  }
  // The DER is copied into SecretBytes, which wipes it when this function returns, and
  // OPENSSL_clear_free wipes OpenSSL's buffer at once.
  SecretBytes der{std::string(reinterpret_cast<const char*>(data), len)};
  OPENSSL_clear_free(data, len);
  return PemBlock("RSA PRIVATE KEY", der.bytes);
}

// Writes the duration trace on every way out.
struct TimeTrackGuard {
  // CreateCSRKEY declares the guard first, so its destructor runs after every other local is gone,
  // on success and on each early return.
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  ~TimeTrackGuard() { TimeTrack(start, "CreateCSRKEY"); }
};

}  // namespace

// Builds a SEQUENCE of RDNs. It holds five fixed single-valued RDNs, then a common name with the
// machine identifier when that is not empty. Last comes one SET holding the e-mail attribute and
// the identifier attribute. Both inputs must be valid UTF-8 because either may be typed
// UTF8String.
zorvek::Result<std::string> EncodeCsrSubject(std::string_view machine_id,
                                             std::string_view service_desk_email) {
  if (!IsValidUtf8(machine_id)) {
    return zorvek::Fail(
        "Error encoding the request subject: the machine identifier is not valid UTF-8");
  }
  if (!IsValidUtf8(service_desk_email)) {
    return zorvek::Fail(
        "Error encoding the request subject: the service-desk e-mail address is not valid UTF-8");
  }
  std::string rdns;
  auto single = [&](std::string_view oid, std::string_view value) {
    rdns += Tlv(kTagSet, AttributeTypeAndValue(oid, value));
  };
  single(kOidCountry, "IT");
  single(kOidState, "VA");
  single(kOidLocality, "Morvento");
  single(kOidOrganization, "Zorvek Informatica SPA");
  single(kOidOrganizationalUnit, "Qestra");
  // With an empty identifier the common name is left out, but the last RDN still carries the
  // identifier attribute as an empty PrintableString.
  if (!machine_id.empty()) single(kOidCommonName, machine_id);
  std::string email = AttributeTypeAndValue(kOidEmailAddress, service_desk_email);
  std::string id = AttributeTypeAndValue(kOidMachineId, machine_id);
  // Both attributes start with the SEQUENCE tag, so when their lengths differ the length octet
  // decides. For example, an attribute with 15 content bytes goes before one with 30.
  if (DerSetLess(id, email)) std::swap(email, id);
  rdns += Tlv(kTagSet, email + id);
  return Tlv(kTagSequence, rdns);
}

zorvek::Result<CsrKey> CreateCSRKEY(std::string_view machine_id,
                                    std::string_view service_desk_email) {
  TimeTrackGuard track;
  LogPlain(Level::kTrace, "CreateCSRKEY starting");

  // Both refusals come before the key: a request that cannot be made should not cost a
  // 4096-bit key generation first.
  auto subject = EncodeCsrSubject(machine_id, service_desk_email);
  if (!subject) return std::unexpected(subject.error());
  constexpr const char* kRequestFailed = "Error creating the certificate request";
  // rfc822Name is an IA5String: plain ASCII only.
  if (!std::ranges::all_of(service_desk_email,
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return zorvek::Fail(kRequestFailed, {"the service-desk e-mail address is not plain ASCII"});
  }

  auto key = GenerateKey();
  // Key errors already carry their own headline and pass through unchanged. Request and
  // key-encoding errors below are wrapped under kRequestFailed.
  if (!key) return std::unexpected(key.error());
  auto request = RequestDer(key->get(), *subject, service_desk_email);
  if (!request) return zorvek::Fail(kRequestFailed, request.error());
  auto key_pem = Pkcs1PrivateKeyPem(key->get());
  if (!key_pem) return zorvek::Fail(kRequestFailed, key_pem.error());
  return CsrKey{PemBlock("CERTIFICATE REQUEST", *request), std::move(*key_pem)};
}

}  // namespace libs
