// Reads the machine's platform identifier back from agent.pem. The PEM reading is our own:
// OpenSSL's reader stops at the first "-----BEGIN" even when that block is broken, while we
// want the first block that is well formed, whatever comes before it.
#include "libs/cert_identity.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "helpers/openssl.h"
#include "libs/paths.h"
#include "platform/platform.h"

namespace libs {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Strict base64 of the standard alphabet, '=' padding only at the end; white space ignored.
std::optional<std::string> DecodeBase64(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t symbols = 0;
  std::size_t padding = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
      ++symbols;
      continue;
    }
    if (padding != 0) return std::nullopt;  // data after padding
    std::size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    ++symbols;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  if (symbols % 4 != 0 || padding > 2) return std::nullopt;
  // The bits left over must be the zero fill of the last group, and padding must match it.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  if (padding != (bits == 0 ? 0u : bits == 4 ? 2u : 1u)) return std::nullopt;
  return out;
}

struct Lines {
  std::string_view text;
  // The next line without its line feed; nullopt at the end.
  std::optional<std::string_view> Next() {
    if (text.empty()) return std::nullopt;
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    return line;
  }
};

// The contents of the PEM block whose "-----BEGIN " starts at text[0], or nullopt when the
// block is not well formed.
std::optional<std::string> ReadBlockAt(std::string_view text) {
  Lines lines{text};
  std::string_view begin = TrimRight(*lines.Next());
  if (begin.size() < kBegin.size() + kDashes.size() || !begin.ends_with(kDashes)) {
    return std::nullopt;
  }
  std::string_view label =
      begin.substr(kBegin.size(), begin.size() - kBegin.size() - kDashes.size());
  std::string end_line = std::string(kEnd) + std::string(label) + std::string(kDashes);

  std::string body;
  bool in_headers = true;  // "Name: value" lines may open the block, ended by a blank line
  bool seen_header = false;
  while (auto line = lines.Next()) {
    std::string_view l = TrimRight(*line);
    if (l == end_line) return DecodeBase64(body);
    if (l.starts_with(kEnd) || l.starts_with(kBegin)) return std::nullopt;
    if (in_headers) {
      if (l.find(':') != std::string_view::npos) {
        seen_header = true;
        continue;
      }
      in_headers = false;
      if (seen_header && l.empty()) continue;
    }
    body += TrimLeft(l);
  }
  return std::nullopt;  // no end line
}

std::optional<std::string> FirstPemBlock(std::string_view text) {
  for (std::size_t at = text.find(kBegin); at != std::string_view::npos;
       at = text.find(kBegin, at + 1)) {
    if (at != 0 && text[at - 1] != '\n') continue;  // a block starts a line
    if (auto der = ReadBlockAt(text.substr(at))) return der;
  }
  return std::nullopt;
}

}  // namespace

zorvek::Result<std::string> GetOrvantaIDFromCert() {
  auto pem = platform::ReadWholeFile(JoinPath(kDataDir, "agent.pem"));
  if (!pem) return std::unexpected(pem.error());
  return CommonNameFromPem(*pem);
}

zorvek::Result<std::string> CommonNameFromPem(std::string_view pem) {
  auto der = FirstPemBlock(pem);
  if (!der) return zorvek::Fail("agent.pem holds no PEM block");

  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  const auto* end = p + der->size();
  helpers::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  constexpr const char* kParseFailed = "Error parsing the certificate in agent.pem";
  if (!cert) {
    return zorvek::Fail(kParseFailed, {helpers::OpenSslErrorText("not a DER certificate")});
  }
  if (p != end) return zorvek::Fail(kParseFailed, {"trailing data after the certificate"});

  const X509_NAME* subject = X509_get_subject_name(cert.get());
  int last = -1;
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
    last = i;
  }
  if (last < 0) return std::string();
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, value);
  if (len < 0) {
    return zorvek::Fail(kParseFailed, {helpers::OpenSslErrorText("the common name is not a text")});
  }
  std::string common_name(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return common_name;
}

}  // namespace libs
