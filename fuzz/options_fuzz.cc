// The command line: NUL bytes separate the arguments. Whatever the arguments, an error text
// never holds the value given to -otp, and a parsed OTP is one the arguments gave.
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "installer/options.h"

namespace {

std::vector<std::string> SplitArgs(std::string_view text) {
  std::vector<std::string> args;
  for (;;) {
    std::size_t nul = text.find('\0');
    args.emplace_back(text.substr(0, nul));
    if (nul == std::string_view::npos || args.size() == 64) break;
    text.remove_prefix(nul + 1);
  }
  return args;
}

// The "=value" of an argument that names otp with any number of leading dashes.
std::string::size_type OtpValueStart(const std::string& arg) {
  std::size_t name = arg.find_first_not_of('-');
  if (name == 0 || name == std::string::npos) return std::string::npos;
  if (arg.compare(name, 4, "otp=") != 0) return std::string::npos;
  return name + 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args = SplitArgs(fuzz::AsText(data, size));
  installer::ParsedCommandLine parsed = installer::ParseOptions(args);
  using Outcome = installer::ParsedCommandLine::Outcome;

  if (parsed.outcome == Outcome::kError) {
    fuzz::Check(!parsed.error.empty(), "an error without a text");
  } else {
    fuzz::Check(parsed.error.empty(), "an error text without an error", parsed.error);
  }
  if (parsed.outcome == Outcome::kRun && !parsed.options.otp.empty()) {
    bool given = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      auto start = OtpValueStart(args[i]);
      if (start != std::string::npos && args[i].substr(start) == parsed.options.otp) given = true;
      if (i > 0 && args[i] == parsed.options.otp) given = true;
    }
    fuzz::Check(given, "an OTP that no argument gave", parsed.options.otp);
  }

  // The same command line with every -otp value replaced by one that appears nowhere else:
  // an error text must not quote it.
  const std::string secret = "\x01secret-otp-value\x02";
  bool replaced = false;
  for (const std::string& arg : args) {
    if (arg.find(secret) != std::string::npos) return 0;  // the fuzzer may learn it too
  }
  for (std::string& arg : args) {
    auto start = OtpValueStart(arg);
    if (start == std::string::npos) continue;
    arg = arg.substr(0, start) + secret;
    replaced = true;
  }
  if (replaced) {
    auto masked = installer::ParseOptions(args);
    fuzz::Check(masked.error.find(secret) == std::string::npos,
                "an error text quotes the OTP", masked.error);
  }
  return 0;
}
