// FirstUpdate runs the downloaded updater through the real command runner and the
// powershell.exe stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "handlers/install.h"
#include "platform/platform.h"
#include "scoped_path.h"
#include "test_machine.h"

namespace {

using namespace std::chrono_literals;
using testing_support::TestMachine;

// The command text that FirstUpdate puts into its errors: after ": " when the run fails, and
// quoted inside the timeout message.
constexpr std::string_view kCommand = "& \"C:/Program Files/ZorvekAgent/zorvekagent-updater.exe\"";

class FirstUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Updater writes into this directory, so it must exist before any test writes a script.
    ASSERT_TRUE(platform::MakeDirectories("C:/Program Files/ZorvekAgent", 0777));
  }

  // The updater as the download leaves it: an ordinary file, no execute bits.
  void Updater(std::string_view script) {
    // Mode 0666 leaves out every execute bit, so each test shows that FirstUpdate can run the file
    // as it was downloaded.
    ASSERT_TRUE(platform::WriteWholeFile(handlers::kUpdaterPath, script, 0666));
  }

  TestMachine machine_;
  testing_support::ScopedPath path_{{testing_support::StandinBinDir()}};
};

TEST_F(FirstUpdateTest, ReturnsEveryLineWithCrLf) {
  Updater("#!/bin/sh\necho 'checking for updates...'\necho 'Agent is up to date.'\n");
  auto out = handlers::FirstUpdate(libs::AgentState{});
  ASSERT_TRUE(out) << out.error().text;
  // The script prints bare line feeds, but every line comes back ending in CRLF.
  EXPECT_EQ(*out, "checking for updates...\r\nAgent is up to date.\r\n");
}

TEST_F(FirstUpdateTest, StandardErrorMakesTheError) {
  Updater("#!/bin/sh\necho 'half way'\necho 'disk full' >&2\n");
  auto out = handlers::FirstUpdate(libs::AgentState{});
  ASSERT_FALSE(out);
  // The error text is the standard error output with CRLF, then ": " and the command; the standard
  // output line "half way" is not part of it.
  EXPECT_EQ(out.error().text, "disk full\r\n: " + std::string(kCommand));
}

TEST_F(FirstUpdateTest, MissingUpdaterIsAnError) {
  auto out = handlers::FirstUpdate(libs::AgentState{});
  ASSERT_FALSE(out);
  // No script was written, so only the suffix of the error is fixed.
  EXPECT_TRUE(out.error().text.ends_with(": " + std::string(kCommand))) << out.error().text;
}

TEST_F(FirstUpdateTest, UpdaterPastItsLimitTimesOut) {
  Updater("#!/bin/sh\nsleep 3\necho late\n");
  auto start = std::chrono::steady_clock::now();
  // The 300 ms limit against a 3 s sleep: a run under 2 s shows that the updater is cut off, not
  // waited for.
  auto out = handlers::FirstUpdate(libs::AgentState{}, 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text, "Shell command command '" + std::string(kCommand) + "' timed out");
  EXPECT_LT(took, 2s);
}

}  // namespace
