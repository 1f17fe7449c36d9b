// The built installer as a process: console texts, exit statuses and Enter waits of the
// modes and of the start of the installation sequence.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "https_server.h"
#include "libs/installation.h"
#include "libs/rotating_file.h"
#include "platform/platform.h"
#include "run_program.h"
#include "test_machine.h"

namespace {

using testing_support::RunOptions;
using testing_support::RunOutcome;
using testing_support::RunProgram;
using testing_support::TestMachine;

const std::string kInstaller = ZORVEK_BINARY_DIR "/tests/zorvekagent-setup-e2e";
const std::string kVersion = "Current ZorvekAgent Setup Version: 1.15.6-quality.1";
const std::string kPrompt = "\nPress 'Enter' to exit...";
const std::string kOtpPrompt = "[?] Insert the OTP to enroll this machine to a campaign\n";
const std::string kStatePath = "C:/ProgramData/ZorvekAgent/.machine_state";
const std::string kId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kStoredState =
    "{\"MachineID\":\"" + kId +
    "\",\"Enabled\":true,\"Name\":\"PC-01\",\"UpdateChannel\":\"quality\"}";
// Long enough for any run here, short enough to show that a run is waiting for input.
constexpr std::chrono::milliseconds kWaitProbe{1000};

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The console line that holds `message`.
std::string LineWith(const std::string& out, const std::string& message) {
  auto pos = out.find(message);
  if (pos == std::string::npos) return "";
  auto start = out.rfind('\n', pos);
  start = start == std::string::npos ? 0 : start + 1;
  return out.substr(start, out.find('\n', pos) - start);
}

// Entries of the driver name its module and carry the current state, which is still empty
// before the fingerprint step. Checked on the agent log's JSON lines.
void ExpectDriverEntryWithEmptyState(const std::string& line) {
  if (!line.starts_with("{")) return;  // not an agent-log line
  auto entry = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(entry.is_object()) << line;
  EXPECT_EQ(entry.value("agent_module", ""), "zorvekagent-core") << line;
  EXPECT_EQ(entry.value("level", ""), "error") << line;
  ASSERT_TRUE(entry.contains("agent_state")) << line;
  EXPECT_EQ(entry["agent_state"].value("MachineID", "x"), "") << line;
  EXPECT_EQ(entry["agent_state"].value("Name", "x"), "") << line;
}

class InstallerE2eTest : public ::testing::Test {
 protected:
  RunOutcome Run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                 bool keep_stdin_open = false,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    RunOptions options;
    options.args = std::move(args);
    options.input = std::move(input);
    options.keep_stdin_open = keep_stdin_open;
    options.timeout = timeout;
    return RunProgram(kInstaller, options);
  }

  TestMachine machine_;
};

// Runs of the installation sequence: both services answer their reachability probe, so the
// runs get past the connectivity check at once; the child trusts them through SSL_CERT_FILE.
class InstallerSequenceE2eTest : public InstallerE2eTest {
 protected:
  void SetUp() override {
    for (testing_support::HttpsServer* s : {&enroll_, &dist_}) {
      s->server().Get("/", [this](const httplib::Request&, httplib::Response& res) {
        ++requests_;
        res.set_content("ok", "text/plain");
      });
    }
    enroll_.StartOnPort(ZORVEK_E2E_ENROLL_PORT);
    dist_.StartOnPort(ZORVEK_E2E_DIST_PORT);
  }

  testing_support::HttpsServer enroll_;
  testing_support::HttpsServer dist_;
  std::atomic<int> requests_{0};
};

// A user made the data folder before the first run and linked its log folder elsewhere: the
// installer stops at start-up, before it writes anything there.
TEST_F(InstallerE2eTest, PlantedLogFolderLinkStopsTheStartUp) {
  std::filesystem::create_directories(machine_.Host("C:/Users/Public/elsewhere"));
  std::filesystem::create_directories(machine_.Host("C:/ProgramData/ZorvekAgent"));
  std::filesystem::create_directory_symlink(machine_.Host("C:/Users/Public/elsewhere"),
                                            machine_.Host("C:/ProgramData/ZorvekAgent/log"));
  RunOutcome r = Run({"-version"});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Refusing the directory C:/ProgramData/ZorvekAgent/log: it is a symbolic link; "
            "remove it and run again\n");
  EXPECT_TRUE(std::filesystem::is_empty(machine_.Host("C:/Users/Public/elsewhere")));
}

TEST_F(InstallerE2eTest, VersionPrintsOnlyTheVersionAndExitsWithOne) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-uninteractive", "-version"},
                                             {"--version", "--uninteractive=true"},
                                             {"-version", "-show-info", "-uninteractive"},
                                             {"-version", "-otp", "x", "-uninteractive"}}) {
    RunOutcome r = Run(args);
    EXPECT_EQ(r.out, kVersion) << "no line end, nothing else";
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 1);
  }
}

TEST_F(InstallerE2eTest, InteractiveVersionWaitsForEnter) {
  RunOutcome r = Run({"-version"}, "\n");
  EXPECT_EQ(r.out, kVersion + kPrompt);
  EXPECT_EQ(r.exit_status, 1);

  // End of input also ends the wait.
  r = Run({"-version", "-show-info"});
  EXPECT_EQ(r.out, kVersion + kPrompt);
  EXPECT_EQ(r.exit_status, 1);

  // Without a line it keeps waiting.
  r = Run({"-version"}, "no line end", /*keep_stdin_open=*/true, kWaitProbe);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.out, kVersion + kPrompt);
}

TEST_F(InstallerE2eTest, ShowInfoWithoutStateEndsAtOnce) {
  // No state file, an unreadable one, or a state without identifier: version line only
  // (and the state line when it loaded), status 1, no Enter wait even when interactive.
  struct Case {
    std::string name;
    std::optional<std::string> content;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{
           {"no file", std::nullopt, kVersion + "\n"},
           {"broken file", std::string("{\"MachineID\":\"") + kId + "\"", kVersion + "\n"},
           {"wrong type", "{\"MachineID\":\"" + kId + "\",\"Enabled\":\"yes\"}", kVersion + "\n"},
           {"null", std::string("null"), kVersion + "\n{ false  }\n"},
           {"empty id", std::string("{\"Name\":\"PC-01\",\"UpdateChannel\":\"quality\"}"),
            kVersion + "\n{ false PC-01 quality}\n"},
       }) {
    SCOPED_TRACE(c.name);
    TestMachine machine;
    if (c.content) machine.WriteFile(kStatePath, *c.content);
    RunOutcome r = Run({"-show-info"}, std::nullopt, /*keep_stdin_open=*/true);
    EXPECT_FALSE(r.timed_out) << "must not wait for Enter";
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_status, 1);
  }
}

TEST_F(InstallerE2eTest, ShowInfoWithStateShowsItAndWaitsWhenInteractive) {
  machine_.WriteFile(kStatePath, kStoredState);
  const std::string shown = kVersion + "\n{" + kId + " true PC-01 quality}\n";

  RunOutcome r = Run({"-show-info", "-uninteractive"});
  EXPECT_EQ(r.out, shown);
  EXPECT_EQ(r.exit_status, 1);

  r = Run({"-show-info"}, "\n");
  EXPECT_EQ(r.out, shown + kPrompt);
  EXPECT_EQ(r.exit_status, 1);

  r = Run({"-show-info"}, std::nullopt, /*keep_stdin_open=*/true, kWaitProbe);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.out, shown + kPrompt);
}

TEST_F(InstallerE2eTest, OptionErrorsPrintUsageAndExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{"-bogus"}, "unknown option: -bogus"},
           {{"-version", "--nope=1"}, "unknown option: -nope"},
           {{"-uninteractive", "-otp"}, "option needs a value: -otp"},
           {{"-version=maybe"}, "invalid value \"maybe\" for option -version"},
           {{"-show-info=", "-version"}, "invalid value \"\" for option -show-info"},
       }) {
    SCOPED_TRACE(c.error);
    // Handled before the exit handler: no Enter wait, even with input left open.
    RunOutcome r = Run(c.args, std::nullopt, /*keep_stdin_open=*/true);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Usage of zorvekagent-setup-e2e:\n  -otp string\n"), std::string::npos)
        << r.err;
  }
}

TEST_F(InstallerE2eTest, HelpPrintsUsageAndExitsWithZero) {
  for (const char* flag : {"-h", "-help", "--help"}) {
    RunOutcome r = Run({"-uninteractive", flag, "-bogus"}, std::nullopt, /*keep_stdin_open=*/true);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << flag;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Usage of zorvekagent-setup-e2e:\n", 0), 0u) << r.err;
    for (const char* help :
         {"Enroll campaign OTP", "Display agent version and info",
          "Don't require interaction during installation", "Show current version and exit"}) {
      EXPECT_NE(r.err.find(help), std::string::npos) << help;
    }
  }
}

TEST_F(InstallerSequenceE2eTest, StoredStateEndsAnInteractiveRunWithZero) {
  machine_.WriteFile(kStatePath, kStoredState);
  const std::string stop = "Machine state already present with id: " + kId + kPrompt;
  // Also with an OTP: an interactive re-run never enrolls again.
  RunOutcome r = Run({"-otp", "abc"}, "\n");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out.find("Checking connectivity requirements...\n"), 0u) << r.out;
  EXPECT_TRUE(EndsWith(r.out, stop)) << r.out;
  EXPECT_EQ(Count(r.out, "Press 'Enter'"), 1u) << "its own prompt, not the exit handler's";
  EXPECT_EQ(r.out.find("[?]"), std::string::npos);
  EXPECT_EQ(machine_.ReadFile(kStatePath), kStoredState);

  r = Run({}, std::nullopt, /*keep_stdin_open=*/true, kWaitProbe);
  EXPECT_TRUE(r.timed_out) << "waits for Enter";
  EXPECT_TRUE(EndsWith(r.out, stop)) << r.out;
}

TEST_F(InstallerSequenceE2eTest, StoredStateIsEnrolledAgainWhenUnattended) {
  machine_.WriteFile(kStatePath, kStoredState);
  RunOutcome r = Run({"-uninteractive"});
  // The identifier has no line end: the OTP prompt continues on its line.
  EXPECT_NE(r.out.find("Machine state already present with id: " + kId + kOtpPrompt),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Error acquiring campaign OTP: EOF"), std::string::npos) << r.out;
  EXPECT_EQ(r.exit_status, 1);
}

// One installation at a time: while another holds the machine's installation lock, an
// installation stops at once, before it sends or writes anything; the other modes take no
// lock.
TEST_F(InstallerSequenceE2eTest, ASecondInstallationStopsBeforeItSendsOrWritesAnything) {
  ASSERT_TRUE(platform::MakeDirectories("C:/ProgramData/ZorvekAgent/", 0777));
  auto held = libs::LockInstallation();  // the other installation
  ASSERT_TRUE(held && held->has_value());
  machine_.WriteFile(kStatePath, kStoredState);
  machine_.WriteFile("C:/ProgramData/ZorvekAgent/agent.key.tmp-Ab3xZ9", "the other's key");

  RunOutcome r = Run({"-uninteractive", "-otp", "abc"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.out.find("Another installation is running on this machine"), std::string::npos)
      << r.out;
  ExpectDriverEntryWithEmptyState(LineWith(r.out, "Another installation is running"));
  EXPECT_EQ(r.out.find("Checking connectivity requirements"), std::string::npos) << r.out;
  EXPECT_EQ(requests_, 0) << "nothing was sent";
  EXPECT_EQ(machine_.ReadFile(kStatePath), kStoredState);
  EXPECT_EQ(machine_.ReadFile("C:/ProgramData/ZorvekAgent/agent.key.tmp-Ab3xZ9"),
            "the other's key")
      << "the other installation's files are its own";
  EXPECT_FALSE(machine_.Exists("C:/Program Files/ZorvekAgent"));

  // Interactive too, with the exit handler's prompt.
  r = Run({"-otp", "abc"}, "\n");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.out.find("Another installation is running"), std::string::npos) << r.out;
  EXPECT_TRUE(EndsWith(r.out, kPrompt)) << r.out;

  // -version and -show-info take no lock.
  r = Run({"-uninteractive", "-version"});
  EXPECT_EQ(r.out, kVersion);
  r = Run({"-uninteractive", "-show-info"});
  EXPECT_EQ(r.out, kVersion + "\n{" + kId + " true PC-01 quality}\n");

  // Once the other installation has ended, this one runs (to the OTP prompt here), and the
  // leftover of a killed run is gone.
  held->reset();
  r = Run({"-uninteractive"});
  EXPECT_NE(r.out.find("Checking connectivity requirements...\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Error acquiring campaign OTP: EOF"), std::string::npos) << r.out;
  EXPECT_GT(requests_, 0);
  EXPECT_FALSE(machine_.Exists("C:/ProgramData/ZorvekAgent/agent.key.tmp-Ab3xZ9"));
}

// A run whose last entry rotates the agent log ends only after the backups were pruned and
// compressed: never more than three backups, none left uncompressed.
TEST_F(InstallerSequenceE2eTest, BackupsOfARotationByTheLastEntryArePrunedBeforeTheExit) {
  const std::string log = "C:/ProgramData/ZorvekAgent/log/zorvekagent-setup-e2e.log";
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> earlier;  // newest first
  for (int hours = 1; hours <= 3; ++hours) {
    earlier.push_back(libs::BackupName(log, now - std::chrono::hours(hours)));
    machine_.WriteFile(earlier.back(), std::string(300 * 1024, 'a' + hours));
  }
  // The live file is that close to the limit: the run's one entry rotates it.
  machine_.WriteFile(log, std::string(1024 * 1024 - 10, 'l'));

  RunOutcome r = Run({"-uninteractive"});
  ASSERT_NE(r.out.find("Error acquiring campaign OTP: EOF"), std::string::npos) << r.out;
  EXPECT_EQ(r.exit_status, 1);

  std::vector<std::string> backups, compressed;
  for (const auto& entry :
       std::filesystem::directory_iterator(machine_.Host("C:/ProgramData/ZorvekAgent/log"))) {
    std::string name = entry.path().filename().string();
    if (name == "zorvekagent-setup-e2e.log") continue;
    backups.push_back(name);
    if (name.ends_with(".log.gz")) compressed.push_back(name);
  }
  EXPECT_EQ(backups.size(), 3u) << testing::PrintToString(backups);
  EXPECT_EQ(compressed.size(), 3u) << testing::PrintToString(backups);
  EXPECT_FALSE(machine_.Exists(earlier[2]));
  EXPECT_FALSE(machine_.Exists(earlier[2] + ".gz")) << "the oldest went";
  EXPECT_TRUE(machine_.Exists(earlier[0] + ".gz"));
}

TEST_F(InstallerSequenceE2eTest, EndOfInputAtTheOtpPromptIsFatal) {
  RunOutcome r = Run({"-uninteractive"});
  EXPECT_EQ(r.out.find("Checking connectivity requirements...\n" + kOtpPrompt), 0u) << r.out;
  EXPECT_NE(r.out.find("Error acquiring campaign OTP: EOF"), std::string::npos) << r.out;
  ExpectDriverEntryWithEmptyState(LineWith(r.out, "Error acquiring campaign OTP: EOF"));
  EXPECT_EQ(r.out.find("Press 'Enter'"), std::string::npos);
  EXPECT_EQ(r.exit_status, 1);

  // Interactive: the exit handler's prompt follows the fatal entry; an empty -otp asks.
  r = Run({"-otp="}, "partial line without end");
  EXPECT_NE(r.out.find(kOtpPrompt), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Error acquiring campaign OTP: EOF"), std::string::npos) << r.out;
  EXPECT_TRUE(EndsWith(r.out, kPrompt)) << r.out;
  EXPECT_EQ(Count(r.out, "Press 'Enter'"), 1u);
  EXPECT_EQ(r.out.find("Installer panic due to unknown error"), std::string::npos)
      << "the safety panic is not logged twice";
  EXPECT_EQ(r.exit_status, 1);
}

TEST_F(InstallerSequenceE2eTest, OtpThatNormalisesToNothingIsFatal) {
  for (const char* input : {"\"\"\r\n", "\"\n", "\n"}) {
    RunOutcome r = Run({"-uninteractive"}, input);
    EXPECT_NE(r.out.find("Can't acquire campaign OTP but did not get any error"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.exit_status, 1);
  }
  RunOutcome r = Run({"-uninteractive", "-otp", "\"\"\"\""});
  EXPECT_EQ(r.out.find("[?]"), std::string::npos) << "a given -otp is not asked for";
  EXPECT_NE(r.out.find("Can't acquire campaign OTP but did not get any error"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.exit_status, 1);
}

TEST_F(InstallerSequenceE2eTest, OtpWithALineBreakInsideIsRefusedWithoutShowingIt) {
  RunOutcome r = Run({"-uninteractive", "-otp=SECRET1\r\nX-Injected: SECRET2"});
  EXPECT_NE(r.out.find("Error acquiring campaign OTP: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[?]"), std::string::npos);
  for (const char* secret : {"SECRET1", "SECRET2"}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
  }
  EXPECT_EQ(r.exit_status, 1);
}

// Both need the agent log's start-up, which creates its directory; the placeholder log of
// this build does not. Enable them together with the agent log.
TEST_F(InstallerE2eTest, LogDirectoryExistsAfterAnyRun) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-uninteractive", "-version"}, {"-bogus"}, {"-h"}}) {
    TestMachine machine;
    RunOutcome r = Run(args);
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(std::filesystem::is_directory(machine.Host("C:/ProgramData/ZorvekAgent/log")))
        << args[0];
  }
}

TEST_F(InstallerE2eTest, LogDirectoryThatIsAFileFailsStartUp) {
  machine_.WriteFile("C:/ProgramData/ZorvekAgent/log", "not a directory");
  RunOutcome r = Run({"-uninteractive", "-version"}, std::nullopt, /*keep_stdin_open=*/true);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.out, "") << "nothing runs after a failed start-up";
  EXPECT_FALSE(r.err.empty());
  EXPECT_TRUE(EndsWith(r.err, "\n")) << r.err;
}

}  // namespace
