/*
 * Tests the installer's command-line parsing, its true/false switch values, its usage text, and
 * the normalising and refusing of an OTP. ParseOptions turns an argument list into a
 * ParsedCommandLine holding an outcome (run, help or error), the parsed options and an error text.
 * Each test walks a table of cases, and Join labels each case through SCOPED_TRACE so a failure
 * names its arguments. A rule that recurs throughout is that no error or refusal text may repeat
 * the OTP value it was given.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "installer/options.h"
#include "installer/otp.h"

namespace {

using installer::ParsedCommandLine;
using Outcome = installer::ParsedCommandLine::Outcome;

// One row of the parse table: the arguments, the outcome expected, and the four option values
// expected after parsing.
struct ParseCase {
  std::vector<std::string> args;
  Outcome outcome;
  std::string otp;
  bool version, show_info, uninteractive;
};

// Each argument is bracketed so that empty strings, spaces and newlines stay visible in the trace;
// for example {"-otp", ""} prints as "[-otp] [] ".
std::string Join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "] ";
  return out;
}

// One or two dashes are equivalent, and an OTP takes its value after '=' or from the next
// argument. The last occurrence of an option wins. A switch takes a value only through '=', so in
// "-uninteractive false" the word "false" is a non-option that ends parsing and the switch stays
// true.
TEST(InstallerOptionsTest, ParsesTheFourOptions) {
  const Outcome kRun = Outcome::kRun;
  const std::vector<ParseCase> cases = {
      {{}, kRun, "", false, false, false},
      {{"-version"}, kRun, "", true, false, false},
      {{"--version"}, kRun, "", true, false, false},
      {{"-show-info", "--uninteractive"}, kRun, "", false, true, true},
      {{"-otp=abc"}, kRun, "abc", false, false, false},
      {{"--otp=abc"}, kRun, "abc", false, false, false},
      {{"-otp", "abc"}, kRun, "abc", false, false, false},
      {{"--otp", "abc", "-uninteractive"}, kRun, "abc", false, false, true},
      // The next argument is the value whatever it looks like.
      {{"-otp", "-version"}, kRun, "-version", false, false, false},
      {{"-otp", ""}, kRun, "", false, false, false},
      {{"-otp="}, kRun, "", false, false, false},
      {{"-otp=a=b c"}, kRun, "a=b c", false, false, false},
      {{"-otp=\"x\"\n"}, kRun, "\"x\"\n", false, false, false},
      {{"-otp=first", "-otp=second"}, kRun, "second", false, false, false},
      {{"-version=true"}, kRun, "", true, false, false},
      {{"-version=false"}, kRun, "", false, false, false},
      {{"-version", "-version=0"}, kRun, "", false, false, false},
      {{"-uninteractive=1", "-show-info=T"}, kRun, "", false, true, true},
      {{"-uninteractive=TRUE"}, kRun, "", false, false, true},
      {{"-uninteractive=True", "-uninteractive=F"}, kRun, "", false, false, false},
      // Parsing stops at the first non-option; it and the rest are ignored.
      {{"-uninteractive", "extra", "-version"}, kRun, "", false, false, true},
      {{"-uninteractive", "false"}, kRun, "", false, false, true},
      {{"-", "-version"}, kRun, "", false, false, false},
      {{"-show-info", "--", "-version"}, kRun, "", false, true, false},
      {{"--", "-bogus"}, kRun, "", false, false, false},
      {{"stop", "-bogus"}, kRun, "", false, false, false},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(Join(c.args));
    ParsedCommandLine p = installer::ParseOptions(c.args);
    // ASSERT skips the option checks for a case whose outcome already differs, and it prints the
    // parser's error to explain the mismatch.
    ASSERT_EQ(p.outcome, c.outcome) << p.error;
    EXPECT_EQ(p.options.otp, c.otp);
    EXPECT_EQ(p.options.version, c.version);
    EXPECT_EQ(p.options.show_info, c.show_info);
    EXPECT_EQ(p.options.uninteractive, c.uninteractive);
  }
}

// Help wins over earlier options and over later bad ones because parsing stops at -h, but a bad
// option before -h wins instead. Option names are case-sensitive. Errors name the option with a
// single dash and without its value, so "--bogus=1" is reported as "-bogus". Three or more dashes,
// or an empty name, count as bad syntax.
TEST(InstallerOptionsTest, HelpAndErrors) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"-h"}, Outcome::kHelp, ""},
      {{"-help"}, Outcome::kHelp, ""},
      {{"--help"}, Outcome::kHelp, ""},
      {{"-version", "-h", "-bogus"}, Outcome::kHelp, ""},
      {{"-bogus"}, Outcome::kError, "unknown option: -bogus"},
      {{"-version", "--bogus=1"}, Outcome::kError, "unknown option: -bogus"},
      {{"-Version"}, Outcome::kError, "unknown option: -Version"},
      {{"-otp"}, Outcome::kError, "option needs a value: -otp"},
      {{"-uninteractive", "-otp"}, Outcome::kError, "option needs a value: -otp"},
      {{"-version=yes"},
       Outcome::kError,
       "invalid value \"yes\" for option -version: expected true or false"},
      {{"-uninteractive="},
       Outcome::kError,
       "invalid value \"\" for option -uninteractive: expected true or false"},
      {{"-show-info=tRUE"},
       Outcome::kError,
       "invalid value \"tRUE\" for option -show-info: expected true or false"},
      {{"---version"}, Outcome::kError, "bad option syntax: ---version"},
      {{"-=x"}, Outcome::kError, "bad option syntax: -=x"},
      // A rejected argument that names the OTP option never shows its value.
      {{"---otp=SECRET"}, Outcome::kError, "bad option syntax: ---otp=<hidden>"},
      {{"----OTP=a=b"}, Outcome::kError, "bad option syntax: ----OTP=<hidden>"},
      {{"---otp", "SECRET"}, Outcome::kError, "bad option syntax: ---otp"},
      {{"---otpx=shown"}, Outcome::kError, "bad option syntax: ---otpx=shown"},
      // An error stops at the first bad option, before later ones.
      {{"-bogus", "-h"}, Outcome::kError, "unknown option: -bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args));
    ParsedCommandLine p = installer::ParseOptions(c.args);
    EXPECT_EQ(p.outcome, c.outcome);
    EXPECT_EQ(p.error, c.error);
  }
}

// Each list carries the same marker value in a different position. In the second list the error
// concerns -version, and it may quote "SECRET" because only the longer marker is searched for.
TEST(InstallerOptionsTest, ErrorsNeverQuoteTheOtp) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-otpx=SECRET-OTP"},
           {"-otp=SECRET-OTP", "-version=SECRET"},
           {"---otp=SECRET-OTP"},
           {"-uninteractive", "---Otp=SECRET-OTP", "-version"}}) {
    ParsedCommandLine p = installer::ParseOptions(args);
    ASSERT_EQ(p.outcome, Outcome::kError);
    EXPECT_EQ(p.error.find("SECRET-OTP"), std::string::npos) << p.error;
  }
}

// A spelling is accepted only in lower case, upper case or with an initial capital. Whitespace is
// not trimmed, and the only digits accepted are 0 and 1.
TEST(InstallerOptionsTest, SwitchValuesAcceptExactlyTheTwelveSpellings) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_EQ(installer::ParseSwitchValue(t), std::optional<bool>(true)) << t;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(installer::ParseSwitchValue(f), std::optional<bool>(false)) << f;
  }
  for (std::string_view bad : {"", "yes", "no", "on", "2", "tRue", " true", "true ", "00"}) {
    EXPECT_EQ(installer::ParseSwitchValue(bad), std::nullopt) << "[" << bad << "]";
  }
}

// Only -otp shows a value type. Each help text sits on its own line, indented by four spaces and a
// tab, and the program name appears only in the header.
TEST(InstallerOptionsTest, UsageListsTheOptionsAlphabeticallyWithHelpTexts) {
  std::string usage = installer::UsageText("zorvekagent-setup");
  EXPECT_EQ(usage,
            "Usage of zorvekagent-setup:\n"
            "  -otp string\n    \tEnroll campaign OTP\n"
            "  -show-info\n    \tDisplay agent version and info\n"
            "  -uninteractive\n    \tDon't require interaction during installation\n"
            "  -version\n    \tShow current version and exit\n");
}

// One line ending is removed, the longest of "\r\n", "\n" or "\r" found at the end: "abc\r\r\n"
// loses only "\r\n" and keeps one "\r". After that every double quote is removed, wherever it is.
// Leading and trailing spaces and tabs are kept, and bytes above ASCII pass through unchanged.
TEST(InstallerOtpTest, Normalisation) {
  struct Case {
    std::string raw, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"abc\n", "abc"},
           {"abc\r\n", "abc"},
           {"abc\n\r", "abc\n"},  // only the carriage return goes
           {"abc\r", "abc"},
           {"abc\n\n", "abc\n"},
           {"abc\r\r\n", "abc\r"},
           {"abc  \t\n", "abc  \t"},
           {"  a b\t", "  a b\t"},
           {"\"a\"\r\n", "a"},
           {"a\"b\"\"c", "abc"},
           {"\"\"\"\n", ""},
           {"\n", ""},
           {"", ""},
           {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
       }) {
    EXPECT_EQ(installer::NormalizeOtp(c.raw), c.want) << "[" << c.raw << "]";
  }
}

// Tab is the only control byte among these cases that is accepted. A trailing newline is refused
// here as well, because only NormalizeOtp removes it.
TEST(InstallerOtpTest, ControlCharactersLeftInsideAreRefused) {
  for (std::string_view ok : {"abc", "a b", "a\tb", " \t ", "\xc3\xa9", "~!@#$%^&*()"}) {
    EXPECT_EQ(installer::OtpRefusal(ok), std::nullopt) << "[" << ok << "]";
  }
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "a\nb", "a\rb", "abc\n", "\x01", "a\x7f", "a\x1b[0m", std::string_view("a\0b", 3)}) {
    auto reason = installer::OtpRefusal(bad);
    ASSERT_TRUE(reason.has_value()) << "[" << bad << "]";
    // The reason must not contain the refused text itself. For the case with an embedded NUL, the
    // full three-byte view is searched for.
    EXPECT_EQ(reason->find(bad), std::string::npos);
  }
}

}  // namespace
