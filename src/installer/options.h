// The installer's command line: four options, one or two leading dashes, values after "="
// or in the next argument, switches bare or with an explicit true or false.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace installer {

struct Options {
  std::string otp;  // "-otp": the campaign OTP; empty means "ask on the console"
  bool version = false;
  bool show_info = false;
  bool uninteractive = false;
};

struct ParsedCommandLine {
  enum class Outcome {
    kRun,    // options parsed; arguments from the first non-option on are ignored
    kHelp,   // -h, -help: usage on standard error, exit status 0
    kError,  // usage on standard error after `error`, exit status 2
  };
  Outcome outcome = Outcome::kRun;
  Options options;
  std::string error;  // never holds an option's text value, which may be the OTP
};

// `args` excludes the program's own name.
ParsedCommandLine ParseOptions(std::span<const std::string> args);

// The options in alphabetical order with their help texts.
std::string UsageText(std::string_view program);

// The spellings a switch accepts after "=": 1 t T TRUE true True, 0 f F FALSE false False.
std::optional<bool> ParseSwitchValue(std::string_view text);

}  // namespace installer
