// The command runner driven through the real powershell.exe stand-in over real pipes.
#include "libs/shell.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "libs/powershell.h"
#include "scoped_path.h"
#include "test_machine.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ScopedPath;
using testing_support::StandinBinDir;
using testing_support::TempDir;
using testing_support::TestMachine;

constexpr auto kLimit = std::chrono::milliseconds(20s);

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds within) {
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// The id a command wrote, 0 when there is none (yet).
pid_t ReadPid(const std::filesystem::path& file) {
  std::ifstream in(file);
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

// Gone, or a zombie waiting to be reaped by whoever inherited it.
bool ProcessGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

class ShellTest : public ::testing::Test {
 protected:
  TestMachine machine_;
  ScopedPath path_{{StandinBinDir()}};
};

struct OutputCase {
  const char* name;
  const char* cmd;
  std::string want;
};

TEST_F(ShellTest, SuccessfulCommandsReturnTheirOutputBytesExactly) {
  const OutputCase cases[] = {
      {"one line", "echo X", "X\r\n"},
      {"nothing", "true", ""},
      {"two lines", "echo a; echo b", "a\r\nb\r\n"},
      {"unterminated line", "printf abc", "abc\r\n"},
      {"blank lines and spaces kept", "printf ' x \\n\\n'", " x \r\n\r\n"},
      {"CR LF not doubled", "printf 'a\\r\\nb\\n'", "a\r\nb\r\n"},
      {"non-zero exit with empty stderr", "echo fine; exit 3", "fine\r\n"},
      {"bytes above 0x7f", "printf '\\303\\251\\377\\n'", "\xc3\xa9\xff\r\n"},
  };
  for (const auto& c : cases) {
    libs::ShellResult r = libs::ExecuteShell(c.cmd, kLimit);
    EXPECT_TRUE(r.rvalue) << c.name;
    EXPECT_FALSE(r.err) << c.name << ": " << r.err.value_or(zorvek::Error{}).text;
    EXPECT_EQ(r.stdout_text, c.want) << c.name;
  }
}

TEST_F(ShellTest, StandardErrorMakesTheErrorAndDropsTheOutput) {
  const std::string cmd = "echo visible; echo first >&2; echo second >&2";
  libs::ShellResult r = libs::ExecuteShell(cmd, kLimit);
  EXPECT_FALSE(r.rvalue);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text, "first\r\nsecond\r\n: " + cmd);
  EXPECT_EQ(r.stdout_text, "");

  auto wmi = libs::GetWmiInfo(cmd, kLimit);
  ASSERT_FALSE(wmi);
  EXPECT_EQ(wmi.error().text, "first\r\nsecond\r\n: " + cmd);
  auto ok = libs::GetWmiInfo("echo value", kLimit);
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(*ok, "value\r\n");
}

TEST_F(ShellTest, TimesOutAtTheLimitAndEndsTheCommand) {
  auto done = machine_.drive() / "done";
  auto pid_file = machine_.drive() / "pid";
  // The shell that runs the command, a child of the PowerShell stand-in, notes its own id.
  const std::string cmd =
      "echo $$ > '" + pid_file.string() + "'; sleep 1; echo finished > '" + done.string() + "'";
  auto start = std::chrono::steady_clock::now();
  libs::ShellResult r = libs::ExecuteShell(cmd, 300ms);
  auto waited = std::chrono::steady_clock::now() - start;

  EXPECT_FALSE(r.rvalue);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text, "Shell command command '" + cmd + "' timed out");
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 900ms) << "the caller waited for the command";
  // The whole tree ended at the limit: PowerShell and the shell it started.
  pid_t shell_pid = ReadPid(pid_file);
  ASSERT_GT(shell_pid, 0);
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(shell_pid); }, 2s)) << shell_pid;
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(std::filesystem::exists(done)) << "the command ran on past its limit";
}

TEST_F(ShellTest, ProcessesACommandLeavesBehindEndWithItsPowerShell) {
  auto late = machine_.drive() / "late";
  const std::string cmd = "(sleep 1; echo late > '" + late.string() + "') >/dev/null 2>&1 &";
  libs::ShellResult r = libs::ExecuteShell(cmd, kLimit);
  ASSERT_TRUE(r.rvalue) << r.err.value_or(zorvek::Error{}).text;
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(std::filesystem::exists(late));
}

TEST_F(ShellTest, VariablesDoNotCarryOverBetweenCommands) {
  // Within one PowerShell process a variable does carry over...
  auto shell = libs::StartPowerShell();
  ASSERT_TRUE(shell) << shell.error().text;
  EXPECT_EQ(libs::ExecutePowerShellCommand(*shell, "$zorvekProbe = 'kept'").stdout_text, "");
  EXPECT_EQ(libs::ExecutePowerShellCommand(*shell, "$zorvekProbe").stdout_text, "kept\r\n");
  libs::ExitPowerShell(*shell);
  // ...but every command of the runner has a process of its own.
  libs::ShellResult set = libs::ExecuteShell("$zorvekProbe = 'kept'", kLimit);
  ASSERT_TRUE(set.rvalue);
  libs::ShellResult get = libs::ExecuteShell("$zorvekProbe", kLimit);
  EXPECT_TRUE(get.rvalue);
  EXPECT_EQ(get.stdout_text, "");
}

TEST_F(ShellTest, MissingPowerShellFailsToSpawn) {
  TempDir empty;
  ScopedPath nothing({empty.path()}, /*keep_rest=*/false);
  libs::ShellResult r = libs::ExecuteShell("echo X", kLimit);
  EXPECT_FALSE(r.rvalue);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text, "Could not spawn PowerShell process: No such file or directory");
  EXPECT_EQ(r.stdout_text, "");
}

TEST_F(ShellTest, PowerShellDyingMidCommandReportsTheStreamWithoutHanging) {
  const std::string cases[] = {
      "echo partial; kill -KILL $PPID; sleep 5",  // the stand-in is the shell's parent
      "exit",                                     // PowerShell leaves before the markers
  };
  for (const auto& cmd : cases) {
    auto start = std::chrono::steady_clock::now();
    libs::ShellResult r = libs::ExecuteShell(cmd, kLimit);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << cmd;
    EXPECT_FALSE(r.rvalue);
    ASSERT_TRUE(r.err) << cmd;
    EXPECT_EQ(r.err->text,
              "The PowerShell's stdout stream ended before the command finished: " + cmd);
    EXPECT_EQ(r.stdout_text, "");
  }
}

TEST_F(ShellTest, OutputThatLooksLikeAnEndMarkerIsReturnedIntact) {
  std::string fake = std::string(libs::kEndMarkerPrefix) + std::string(24, '0') + "$";
  const std::string cmd = "echo '" + fake + "'; echo after; printf '%s\\r\\n' '" + fake + "'";
  libs::ShellResult r = libs::ExecuteShell(cmd, kLimit);
  ASSERT_TRUE(r.rvalue) << r.err.value_or(zorvek::Error{}).text;
  EXPECT_EQ(r.stdout_text, fake + "\r\nafter\r\n" + fake + "\r\n");
}

TEST_F(ShellTest, MegabytesOnBothStreamsAreReadAtOnce) {
  // 9 MB of output: far beyond a pipe's buffer, so it must be read while it is written.
  libs::ShellResult out = libs::ExecuteShell("yes 0123456789abcdef | head -n 500000", kLimit);
  ASSERT_TRUE(out.rvalue) << out.err.value_or(zorvek::Error{}).text;
  std::string line = "0123456789abcdef\r\n";
  ASSERT_EQ(out.stdout_text.size(), 500000 * line.size());
  for (std::size_t at = 0; at < out.stdout_text.size(); at += line.size() * 9973) {
    ASSERT_EQ(out.stdout_text.compare(at, line.size(), line), 0) << "at " << at;
  }
  // Standard error fills its pipe before anything reaches standard output: a runner that read
  // the streams one after the other would stall here until the limit.
  const std::string cmd = "yes e | head -n 300000 >&2; echo out";
  libs::ShellResult err = libs::ExecuteShell(cmd, kLimit);
  EXPECT_FALSE(err.rvalue);
  ASSERT_TRUE(err.err);
  EXPECT_EQ(err.err->text.size(), 300000 * 3 + 2 + cmd.size());
  EXPECT_TRUE(err.err->text.ends_with("e\r\n: " + cmd));
}

TEST_F(ShellTest, ConcurrentCallsKeepTheirOwnProcessesAndOutputs) {
  constexpr int kCalls = 6;
  std::vector<libs::ShellResult> results(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      results[i] = libs::ExecuteShell("sleep 0.2; echo call" + std::to_string(i), kLimit);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_TRUE(results[i].rvalue) << i;
    EXPECT_EQ(results[i].stdout_text, "call" + std::to_string(i) + "\r\n");
  }
}

TEST_F(ShellTest, InstallerExitIsNotHeldUpByARunningCommandAndEndsIt) {
  // Forked, so the child writes where this test looks.
  GTEST_FLAG_SET(death_test_style, "fast");
  auto done = machine_.drive() / "outlived";
  const std::string cmd = "sleep 1; echo done > '" + done.string() + "'";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        libs::ShellResult r = libs::ExecuteShell(cmd, 100ms);
        std::exit(r.err ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);

  // An exit while a command runs, within its limit, ends the command too.
  auto pid_file = machine_.drive() / "pid";
  const std::string running =
      "echo $$ > '" + pid_file.string() + "'; sleep 1; echo done > '" + done.string() + "'";
  EXPECT_EXIT(
      {
        std::thread([running] { (void)libs::ExecuteShell(running, 20s); }).detach();
        auto until = std::chrono::steady_clock::now() + 5s;
        while (!std::filesystem::exists(pid_file) && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(50ms);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  pid_t shell_pid = ReadPid(pid_file);
  ASSERT_GT(shell_pid, 0);
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(shell_pid); }, 2s)) << shell_pid;
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(std::filesystem::exists(done)) << "a command outlived the installer";
}

}  // namespace
