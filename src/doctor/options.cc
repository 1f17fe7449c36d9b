#include "doctor/options.h"

#include <optional>

namespace doctor {

CommandLine ParseCommandLine(std::span<const std::string> args) {
  CommandLine out;
  auto fail = [&](std::string text) {
    out.outcome = CommandLine::Outcome::kError;
    out.error = std::move(text);
    return out;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!arg.starts_with("-") || arg == "-" || arg == "--") {
      return fail("unexpected argument: " + std::string(arg));
    }
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    std::string_view name = arg.substr(0, arg.find('='));
    std::optional<std::string_view> value;
    if (auto eq = arg.find('='); eq != std::string_view::npos) value = arg.substr(eq + 1);
    if (name == "h" || name == "help") {
      if (value) return fail("option -" + std::string(name) + " takes no value");
      out.outcome = CommandLine::Outcome::kHelp;
      return out;
    }
    if (name == "json") {
      if (value) return fail("option -json takes no value");
      out.json = true;
    } else if (name == "bundle") {
      if (!value) {
        if (i + 1 >= args.size()) return fail("option -bundle needs a file name");
        value = args[++i];
      }
      if (value->empty()) return fail("option -bundle needs a file name");
      out.bundle_path = std::string(*value);
    } else {
      return fail("unknown option: " + std::string(args[i]));
    }
  }
  return out;
}

std::string UsageText(std::string_view program) {
  return "Usage: " + std::string(program) +
         " [--json] [--bundle FILE.tar.gz]\n"
         "Checks this machine, its network path to the enrollment API and the distribution "
         "site,\nand the agent's installation; changes nothing.\n"
         "  --json          print the results as one JSON document\n"
         "  --bundle FILE   also write a support bundle (.tar.gz) for the service desk\n"
         "Exit status: 0 every check passed, 1 a check failed, 2 malformed command line.\n";
}

}  // namespace doctor
