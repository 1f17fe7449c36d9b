// Processes with three pipes on Windows, started through the platform layer. The program is
// probe.exe, built beside this test, copied under the names the tests need.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <span>
#include <sstream>
#include <thread>

#include "platform/platform.h"
#include "platform/win32/system_program.h"
#include "win32_test_support.h"

namespace {

using win32_test::ScopedEnv;
using win32_test::TempFolder;
using win32_test::Widen;

std::string ReadAll(platform::Child& child, bool from_stderr = false) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = from_stderr ? child.ReadStderr(buf) : child.ReadStdout(buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A folder holding probe.exe under `name`, to be put on PATH.
class ProbeFolder {
 public:
  explicit ProbeFolder(const std::wstring& name) {
    std::wstring probe = win32_test::ModuleDir() + L"probe.exe";
    std::wstring target = folder_.wide() + L"\\" + name;
    ok_ = ::CopyFileW(probe.c_str(), target.c_str(), FALSE) != 0;
    path_ = win32_test::Narrow(target);
  }
  bool ok() const { return ok_; }
  std::wstring dir() const { return folder_.wide(); }
  const std::string& program() const { return path_; }

 private:
  TempFolder folder_;
  std::string path_;
  bool ok_ = false;
};

std::wstring PathWithFirst(const std::wstring& dir) {
  return dir + L";" + win32_test::GetEnv(L"PATH").value_or(L"");
}

TEST(Win32ProcessTest, FindsTheProgramAlongPathBeforeTheSystemFolders) {
  // Windows (and Wine) ship a powershell.exe in the system folder; the one first on PATH
  // is the one that runs, as a shell would pick it.
  ProbeFolder first(L"powershell.exe");
  ProbeFolder second(L"powershell.exe");
  ASSERT_TRUE(first.ok() && second.ok());
  ScopedEnv path(L"PATH", first.dir() + L";" + PathWithFirst(second.dir()));
  auto child = platform::SpawnWithPipes("powershell.exe", {"invocation"});
  ASSERT_TRUE(child) << child.error().cause;
  child->CloseStdin();
  std::string out = ReadAll(*child);
  EXPECT_EQ(child->Wait().value(), 0);
  std::string expected = first.program();
  for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(out, expected + "\n");
}

TEST(Win32ProcessTest, AddsExtensionsOfPathext) {
  ProbeFolder folder(L"zorvek-probe.exe");
  ASSERT_TRUE(folder.ok());
  ScopedEnv path(L"PATH", PathWithFirst(folder.dir()));
  for (const char* name : {"zorvek-probe", "zorvek-probe.exe", "ZORVEK-PROBE.EXE"}) {
    auto child = platform::SpawnWithPipes(name, {"exit", "3"});
    ASSERT_TRUE(child) << name << ": " << child.error().cause;
    EXPECT_EQ(child->Wait().value(), 3) << name;
  }
}

TEST(Win32ProcessTest, AMissingProgramFailsAtTheStart) {
  ScopedEnv path(L"PATH", L"C:\\no-such-folder");
  auto child = platform::SpawnWithPipes("powershell.exe", {"-NoExit", "-Command", "-"});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().stage, platform::SpawnStage::kStart);
  EXPECT_NE(child.error().cause.find("powershell.exe"), std::string::npos) << child.error().cause;
}

TEST(Win32ProcessTest, ArgumentsArriveUnchanged) {
  ProbeFolder folder(L"probe.exe");
  ASSERT_TRUE(folder.ok());
  ScopedEnv path(L"PATH", PathWithFirst(folder.dir()));
  const std::vector<std::string> args = {
      "args",
      "-NoExit",
      "-Command",
      "-",
      "two words",
      "quote\"inside",
      "trailing\\",
      "back\\\\slash\\\"quote",
      "",
      "tab\there",
      "Z\xc3\xbcrich \xd0\xba\xd0\xbb\xd1\x8e\xd1\x87",
      "%PATH%",
      "a\\b c\\",
      "\"\"",
  };
  auto child = platform::SpawnWithPipes("probe.exe", args);
  ASSERT_TRUE(child) << child.error().cause;
  child->CloseStdin();
  std::vector<std::string> got;
  for (const auto& line : Lines(ReadAll(*child))) got.push_back(win32_test::Unhex(line));
  EXPECT_EQ(child->Wait().value(), 0);
  ASSERT_EQ(got.size(), args.size() + 1);
  for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(got[i + 1], args[i]) << i;
}

TEST(Win32ProcessTest, ThreePipesCarryBytesBothWays) {
  ProbeFolder folder(L"probe.exe");
  ASSERT_TRUE(folder.ok());
  ScopedEnv path(L"PATH", PathWithFirst(folder.dir()));
  auto child = platform::SpawnWithPipes("probe.exe", {"echo"});
  ASSERT_TRUE(child) << child.error().cause;
  // Both streams are read at the same time, more than a pipe holds, so a reader that
  // waited for one stream before the other would hang here.
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\r\n";
  std::string out, err;
  std::thread out_reader([&] { out = ReadAll(*child); });
  std::thread err_reader([&] { err = ReadAll(*child, true); });
  ASSERT_TRUE(child->WriteStdin(big));
  child->CloseStdin();
  out_reader.join();
  err_reader.join();
  EXPECT_EQ(child->Wait().value(), 0);
  EXPECT_EQ(out.size(), big.size());
  EXPECT_TRUE(out == big) << "bytes unchanged, CR LF included";
  EXPECT_EQ(err, "err\r\n");
  EXPECT_FALSE(child->WriteStdin("late")) << "writing after closing input fails";
}

TEST(Win32ProcessTest, ExitStatusIsReported) {
  ProbeFolder folder(L"probe.exe");
  ASSERT_TRUE(folder.ok());
  ScopedEnv path(L"PATH", PathWithFirst(folder.dir()));
  for (int status : {0, 1, 2, 255, 3000}) {
    auto child = platform::SpawnWithPipes("probe.exe", {"exit", std::to_string(status)});
    ASSERT_TRUE(child) << child.error().cause;
    EXPECT_EQ(child->Wait().value(), status);
  }
}

TEST(Win32ProcessTest, ChildrenInheritOnlyTheirOwnPipes) {
  ProbeFolder folder(L"probe.exe");
  ASSERT_TRUE(folder.ok());
  ScopedEnv path(L"PATH", PathWithFirst(folder.dir()));
  auto echo = platform::SpawnWithPipes("probe.exe", {"echo"});
  ASSERT_TRUE(echo);
  // Started while the first child's pipes are open: it must not hold any of them, or the
  // first child's output would not end until this one does.
  // (Under Wine a process left running also holds the test's own output until it ends,
  // which the test harness waits for: the sleeper is kept short.)
  auto sleeper = platform::SpawnWithPipes("probe.exe", {"sleep", "8000"});
  ASSERT_TRUE(sleeper);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(echo->WriteStdin("x\n"));
  echo->CloseStdin();
  EXPECT_EQ(ReadAll(*echo), "x\n");
  EXPECT_EQ(ReadAll(*echo, true), "err\r\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  EXPECT_EQ(echo->Wait().value(), 0);
  // The sleeper's job ends it when `sleeper` goes.
}

// Whether the process `pid` ends within the time given.
bool EndsWithin(DWORD pid, DWORD ms) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return true;  // gone already
  DWORD waited = ::WaitForSingleObject(h, ms);
  ::CloseHandle(h);
  return waited == WAIT_OBJECT_0;
}

DWORD FirstLineAsPid(platform::Child& child) {
  std::string line;
  char c = 0;
  while (line.find('\n') == std::string::npos) {
    auto n = child.ReadStdout(std::span<char>(&c, 1));
    if (!n || *n == 0) break;
    line += c;
  }
  return static_cast<DWORD>(std::strtoul(line.c_str(), nullptr, 10));
}

// Every child is in a job object that ends the whole tree: on Terminate, and when the
// Child goes away with something still running.
TEST(Win32ProcessTest, TerminateEndsTheChildAndWhatItStarted) {
  ProbeFolder folder(L"probe.exe");
  ASSERT_TRUE(folder.ok());
  auto child = platform::SpawnWithPipes(folder.program(), {"tree", "20000"});
  ASSERT_TRUE(child) << child.error().cause;
  child->CloseStdin();
  DWORD grandchild = FirstLineAsPid(*child);
  ASSERT_NE(grandchild, 0u);
  EXPECT_FALSE(EndsWithin(grandchild, 0)) << "still running";
  child->Terminate();
  EXPECT_EQ(child->Wait().value(), 1);
  EXPECT_TRUE(EndsWithin(grandchild, 5000));
  child->Terminate();  // again: nothing more happens
}

TEST(Win32ProcessTest, DroppingTheChildEndsWhatItLeftRunning) {
  ProbeFolder folder(L"probe.exe");
  ASSERT_TRUE(folder.ok());
  DWORD grandchild = 0;
  {
    auto child = platform::SpawnWithPipes(folder.program(), {"tree", "20000", "leave"});
    ASSERT_TRUE(child) << child.error().cause;
    child->CloseStdin();
    grandchild = FirstLineAsPid(*child);
    ASSERT_NE(grandchild, 0u);
    EXPECT_EQ(child->Wait().value(), 0);
    EXPECT_FALSE(EndsWithin(grandchild, 0)) << "runs on after its parent ended";
  }
  EXPECT_TRUE(EndsWithin(grandchild, 5000));
}

// The product starts the system's programs by full path from the system folder, with a PATH
// of the system folders: a program planted first on PATH is never run, neither by us nor by
// what we start. (A test build itself looks along PATH, for the stand-ins.)
TEST(Win32ProcessTest, SystemProgramsComeFromTheSystemFolderWithItsPath) {
  ProbeFolder planted(L"cmd.exe");
  ASSERT_TRUE(planted.ok());
  ScopedEnv path(L"PATH", PathWithFirst(planted.dir()));
  wchar_t system[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  ASSERT_GT(n, 0u);
  platform::win32::ProgramStart start = platform::win32::SystemProgramStart("cmd.exe");
  EXPECT_EQ(start.path, std::wstring(system, n) + L"\\cmd.exe");

  auto child = platform::win32::SpawnResolved(start, {"/c", "echo %PATH%"}, platform::Job::kOwn);
  ASSERT_TRUE(child) << child.error().cause;
  child->CloseStdin();
  std::string out = ReadAll(*child);
  EXPECT_EQ(child->Wait().value(), 0);
  std::string lower = out;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string system_lower = win32_test::Narrow(std::wstring(system, n));
  for (char& c : system_lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(lower.rfind(system_lower + ";", 0), 0u) << out;
  EXPECT_EQ(out.find(win32_test::Narrow(planted.dir())), std::string::npos) << out;
}

TEST(Win32ConsoleTest, ReadsLinesUpToTheLineFeedAndThenEof) {
  ProbeFolder folder(L"probe.exe");
  ASSERT_TRUE(folder.ok());
  ScopedEnv path(L"PATH", PathWithFirst(folder.dir()));
  auto child = platform::SpawnWithPipes("probe.exe", {"readline"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WriteStdin("ABCD-1234\r\nsecond\n\n\xc3\xbc\ntail"));
  child->CloseStdin();
  std::vector<std::string> got;
  for (const auto& line : Lines(ReadAll(*child))) {
    got.push_back(line.rfind("line ", 0) == 0 ? win32_test::Unhex(line.substr(5)) : line);
  }
  EXPECT_EQ(child->Wait().value(), 0);
  EXPECT_EQ(got, (std::vector<std::string>{"ABCD-1234\r\n", "second\n", "\n", "\xc3\xbc\n",
                                           "error EOF"}));
}

TEST(Win32ConsoleTest, InvocationPathIsTheCommandLinesFirstWord) {
  ProbeFolder folder(L"Z\u00fcrich probe.exe");
  ASSERT_TRUE(folder.ok());
  // Started by its full path (with a blank and a non-ASCII letter): the path comes back in
  // UTF-8 as the command line gave it.
  auto child = platform::SpawnWithPipes(folder.program(), {"invocation"});
  ASSERT_TRUE(child) << child.error().cause;
  child->CloseStdin();
  std::string out = ReadAll(*child);
  EXPECT_EQ(child->Wait().value(), 0);
  EXPECT_EQ(out, folder.program() + "\n");
}

}  // namespace
