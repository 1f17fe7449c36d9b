// Lines of a support bundle's text files that could hold a secret are left out; the bundle's
// manifest lists each one (file, line number, why) without its content.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace doctor {

struct Omission {
  std::string file;  // the entry name in the bundle
  std::size_t line = 0;
  std::string reason;
};

// Why a line could hold a secret, or "" when it holds none of the marks: the OTP, passwords,
// tokens, authorization headers, cookies, API keys, private key material, credentials in URLs.
std::string SecretReason(std::string_view line);

// The text without its lines that could hold a secret; each one left out is added to
// `omitted`. Line ends are kept as they were.
std::string KeepSafeLines(std::string_view file, std::string_view text,
                          std::vector<Omission>& omitted);

}  // namespace doctor
