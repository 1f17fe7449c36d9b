#include "doctor/redact.h"


#include "libs/ascii.h"

namespace doctor {
namespace {

// "scheme://user:password@host": a colon and an '@' inside the authority.
bool HasUrlCredentials(std::string_view line) {
  for (std::size_t at = line.find("://"); at != std::string_view::npos;
       at = line.find("://", at + 3)) {
    std::size_t start = at + 3;
    std::size_t end = line.find_first_of("/ \t\"'<>", start);
    std::string_view authority =
        line.substr(start, end == std::string_view::npos ? end : end - start);
    auto amp = authority.rfind('@');
    if (amp != std::string_view::npos &&
        authority.substr(0, amp).find(':') != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string SecretReason(std::string_view line) {
  const std::string l = libs::LowerAscii(line);
  struct Mark {
    std::string_view needle;
    std::string_view reason;
  };
  static constexpr Mark kMarks[] = {
      {"private key", "private key material"},
      {"otp", "may hold the enrollment OTP"},
      {"password", "may hold a password"},
      {"passwd", "may hold a password"},
      {"secret", "may hold a secret"},
      {"token", "may hold a token"},
      {"authorization", "may hold an authorization header"},
      {"bearer", "may hold an authorization header"},
      {"cookie", "may hold a cookie"},
      {"api_key", "may hold an API key"},
      {"apikey", "may hold an API key"},
      {"api-key", "may hold an API key"},
  };
  for (const Mark& m : kMarks) {
    if (l.find(m.needle) != std::string::npos) return std::string(m.reason);
  }
  if (HasUrlCredentials(line)) return "holds credentials in a URL";
  return "";
}

std::string KeepSafeLines(std::string_view file, std::string_view text,
                          std::vector<Omission>& omitted) {
  std::string out;
  out.reserve(text.size());
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    std::size_t nl = text.find('\n');
    std::size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(0, len);
    if (std::string reason = SecretReason(line); !reason.empty()) {
      omitted.push_back(Omission{std::string(file), number, std::move(reason)});
    } else {
      out.append(line);
    }
    text.remove_prefix(len);
  }
  return out;
}

}  // namespace doctor
