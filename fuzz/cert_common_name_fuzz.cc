// The common-name read-back of agent.pem: PEM, then DER, then the subject. The first input
// byte chooses the form: odd, the rest is the file's text; even, the rest is a certificate's
// DER, wrapped here in a PEM block. A broken block before the first good one changes
// nothing, and a name read is valid UTF-8.
#include <string>

#include "fuzz_check.h"
#include "libs/cert_identity.h"

namespace {

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string Pem(std::string_view der) {
  std::string b64 = Base64(der);
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END CERTIFICATE-----\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest = fuzz::AsText(data + 1, size - 1);
  std::string pem = (data[0] & 1) ? std::string(rest) : Pem(rest);

  auto name = libs::CommonNameFromPem(pem);
  if (name) {
    fuzz::Check(fuzz::CleanUtf8(*name) == *name, "the common name is not valid UTF-8", *name);
  }
  auto after_broken = libs::CommonNameFromPem(
      "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n" + pem);
  fuzz::Check(after_broken.has_value() == name.has_value() &&
                  (name ? *after_broken == *name : after_broken.error().text == name.error().text),
              "a broken block before the certificate changes the result", pem);
  return 0;
}
