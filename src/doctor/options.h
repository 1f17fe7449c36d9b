// The doctor's command line: --json, --bundle FILE, -h.
#pragma once

#include <span>
#include <string>

namespace doctor {

struct CommandLine {
  enum class Outcome { kRun, kHelp, kError } outcome = Outcome::kRun;
  bool json = false;
  std::string bundle_path;  // empty: no bundle
  std::string error;        // for kError
};

// Options take one or two dashes; a value follows '=' or comes as the next argument.
CommandLine ParseCommandLine(std::span<const std::string> args);

std::string UsageText(std::string_view program);

}  // namespace doctor
