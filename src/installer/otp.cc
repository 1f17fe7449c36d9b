#include "installer/otp.h"

namespace installer {

std::string NormalizeOtp(std::string_view raw) {
  if (raw.ends_with('\n')) raw.remove_suffix(1);
  if (raw.ends_with('\r')) raw.remove_suffix(1);
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    if (c != '"') out += c;
  }
  return out;
}

std::optional<std::string> OtpRefusal(std::string_view otp) {
  for (char c : otp) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) {
      return "the OTP contains a line break or another control character";
    }
  }
  return std::nullopt;
}

}  // namespace installer
