// OTP normalisation and the check that keeps control characters out of the request header.
#include <string>

#include "fuzz_check.h"
#include "installer/otp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw = fuzz::AsText(data, size);
  std::string otp = installer::NormalizeOtp(raw);

  // One line feed, then one carriage return, come off the end; every quote goes; the rest
  // stays in order.
  std::string_view kept = raw;
  if (kept.ends_with('\n')) kept.remove_suffix(1);
  if (kept.ends_with('\r')) kept.remove_suffix(1);
  std::string unquoted;
  for (char c : kept) {
    if (c != '"') unquoted += c;
  }
  fuzz::Check(otp == unquoted, "normalised OTP differs from the input without quotes", raw);

  bool control = false;
  for (unsigned char c : otp) control = control || (c < 0x20 && c != '\t') || c == 0x7f;
  auto refusal = installer::OtpRefusal(otp);
  fuzz::Check(refusal.has_value() == control, "control character refused wrongly", raw);
  // Only an OTP with a control character is refused, and the reason has none, so it can
  // never hold the OTP.
  if (refusal) {
    fuzz::Check(refusal->find(otp) == std::string::npos, "the refusal quotes the OTP", raw);
  }
  return 0;
}
