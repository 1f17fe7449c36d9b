/*
 * Parses the installer's command line against the kOptions table, which also drives the usage
 * text. ParseOptions walks the arguments left to right, stops at the first non-option, and returns
 * at once on help or on the first error. Text options fill the OTP, and switches are set through
 * SwitchOf. Error texts pass rejected arguments through Shown so an OTP value never appears.
 */
#include "installer/options.h"

#include <array>

namespace installer {
namespace {

enum class Kind { kText, kSwitch };

// A kText option takes a value, from "=value" or the next argument; a kSwitch is set true when
// given bare.
struct OptionSpec {
  std::string_view name;
  Kind kind;
  std::string_view help;
};

// Alphabetical, the order of the usage text.
constexpr std::array<OptionSpec, 4> kOptions = {{
    {"otp", Kind::kText, "Enroll campaign OTP"},
    {"show-info", Kind::kSwitch, "Display agent version and info"},
    {"uninteractive", Kind::kSwitch, "Don't require interaction during installation"},
    {"version", Kind::kSwitch, "Show current version and exit"},
}};

const OptionSpec* FindOption(std::string_view name) {
  for (const OptionSpec& spec : kOptions) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// Every kSwitch name in kOptions needs a case here, because ParseOptions writes through the
// returned pointer without a check.
bool* SwitchOf(Options& options, std::string_view name) {
  if (name == "version") return &options.version;
  if (name == "show-info") return &options.show_info;
  if (name == "uninteractive") return &options.uninteractive;
  return nullptr;
}

// Folds only ASCII letters, so non-ASCII bytes must match exactly.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A rejected argument as an error may show it: one that names the OTP option (however many
// dashes, in any letter case) has its value replaced, so the secret never reaches a console
// or a deployment tool's log.
std::string Shown(std::string_view arg) {
  // For "--OTP=abc", start is 2 and eq is 5; "OTP" matches "otp", giving "--OTP=<hidden>". Without
  // "=" the argument has no value to hide.
  std::size_t start = arg.find_first_not_of('-');
  if (start == std::string_view::npos) return std::string(arg);
  std::size_t eq = arg.find('=', start);
  if (eq == std::string_view::npos) return std::string(arg);
  if (!EqualsIgnoringAsciiCase(arg.substr(start, eq - start), "otp")) return std::string(arg);
  return std::string(arg.substr(0, eq + 1)) + "<hidden>";
}

ParsedCommandLine Error(std::string text) {
  ParsedCommandLine out;
  out.outcome = ParsedCommandLine::Outcome::kError;
  out.error = std::move(text);
  return out;
}

}  // namespace

// Only these exact spellings are accepted; "yes" or "TrUe" yields nullopt.
std::optional<bool> ParseSwitchValue(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

ParsedCommandLine ParseOptions(std::span<const std::string> args) {
  ParsedCommandLine parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" and anything without a leading dash end the options.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options and is consumed with them
      dashes = 2;
    }
    std::string_view body = arg.substr(dashes);
    // Rejects forms such as "---x", "-=1" and "--=x".
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Error("bad option syntax: " + Shown(arg));
    }
    std::string_view name = body;
    std::optional<std::string_view> value;
    // The split is at the first "=", so "-otp=a=b" gives the value "a=b".
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    // Help is checked before lookup and ends parsing even when earlier options were already set.
    if (name == "h" || name == "help") {
      parsed.outcome = ParsedCommandLine::Outcome::kHelp;
      return parsed;
    }
    const OptionSpec* spec = FindOption(name);
    // Only the name is echoed, so "--otpx=secret" reports "unknown option: -otpx" without the
    // value.
    if (spec == nullptr) return Error("unknown option: -" + std::string(name));
    // The next argument is taken even if it starts with a dash: "-otp -version" sets the OTP to
    // "-version". A repeated -otp keeps its last value.
    if (spec->kind == Kind::kText) {
      if (value) {
        parsed.options.otp = std::string(*value);
      } else if (i + 1 < args.size()) {
        parsed.options.otp = args[++i];
      } else {
        return Error("option needs a value: -" + std::string(name));
      }
      continue;
    }
    // "-version false" does not turn the switch off: "false" has no dash, so it ends the options;
    // only "-version=false" does.
    bool on = true;
    if (value) {
      auto v = ParseSwitchValue(*value);
      if (!v) {
        return Error("invalid value \"" + std::string(*value) + "\" for option -" +
                     std::string(name) + ": expected true or false");
      }
      on = *v;
    }
    *SwitchOf(parsed.options, name) = on;
  }
  // Arguments from the stopping one onward are ignored.
  return parsed;
}

// Each option gives two lines, e.g. "  -otp string" then "    \tEnroll campaign OTP".
std::string UsageText(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const OptionSpec& spec : kOptions) {
    out += "  -";
    out += spec.name;
    if (spec.kind == Kind::kText) out += " string";
    out += "\n    \t";
    out += spec.help;
    out += '\n';
  }
  return out;
}

}  // namespace installer
