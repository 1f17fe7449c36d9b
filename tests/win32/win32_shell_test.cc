// The PowerShell command runner on Windows: real processes and pipes, with the Windows build
// of our powershell.exe stand-in first on PATH (it hands commands it does not know to
// cmd.exe). probe.exe, beside this test, is the command that runs past its limit.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "libs/fingerprint.h"
#include "libs/shell.h"
#include "platform/platform.h"
#include "win32_test_support.h"

namespace {

using namespace std::chrono_literals;
using win32_test::ScopedEnv;

// Generous limit for commands expected to finish; the timeout test passes its own 700 ms.
constexpr auto kLimit = 30s;

// Two folders up from the test's own folder; weakly_canonical folds the ".." parts into a plain
// path.
std::wstring StandinDir() {
  return std::filesystem::weakly_canonical(win32_test::ModuleDir() + L"..\\..\\standin-bin")
      .wstring();
}

class Win32ShellTest : public ::testing::Test {
 protected:
  Win32ShellTest()
      : path_(L"PATH", StandinDir() + L";" + win32_test::ModuleDir() + L";" +
                           win32_test::GetEnv(L"PATH").value_or(L"")) {}
  ScopedEnv path_;
};

// A non-zero exit with empty standard error still counts as success: rvalue set, no err, and
// stdout compared byte for byte with its CR LF.
TEST_F(Win32ShellTest, OutputComesBackByteForByte) {
  struct Case {
    const char* name;
    std::string cmd;
    std::string expected;
  };
  const Case cases[] = {
      {"one line", "echo X", "X\r\n"},
      {"nothing", "rem", ""},
      {"two lines", "echo a& echo b", "a\r\nb\r\n"},
      {"non-zero exit, empty stderr", "echo fine& exit /b 3", "fine\r\n"},
      {"a program's lines", "probe.exe exit 0& echo after", "after\r\n"},
  };
  for (const auto& c : cases) {
    libs::ShellResult r = libs::ExecuteShell(c.cmd, kLimit);
    EXPECT_TRUE(r.rvalue) << c.name;
    // value_or gives a printable default, since err is expected to be empty here.
    EXPECT_FALSE(r.err) << c.name << ": " << r.err.value_or(zorvek::Error{}).text;
    EXPECT_EQ(r.stdout_text, c.expected) << c.name;
  }
}

// Any standard error output fails the command. The error text is that output verbatim, then ": "
// and the command, and stdout is dropped even though "visible" was echoed.
TEST_F(Win32ShellTest, StandardErrorMakesTheError) {
  const std::string cmd = "echo visible& >&2 echo first& >&2 echo second";
  libs::ShellResult r = libs::ExecuteShell(cmd, kLimit);
  EXPECT_FALSE(r.rvalue);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text, "first\r\nsecond\r\n: " + cmd);
  EXPECT_EQ(r.stdout_text, "");
  auto wmi = libs::GetWmiInfo(cmd, kLimit);
  ASSERT_FALSE(wmi);
  EXPECT_EQ(wmi.error().text, "first\r\nsecond\r\n: " + cmd);
}

// The probe would create the file 2000 ms after starting, well past the 700 ms limit.
TEST_F(Win32ShellTest, ACommandPastItsLimitTimesOutAndIsEnded) {
  win32_test::TempFolder folder;
  const std::string late = folder.path() + "/late";
  const std::string cmd = "probe.exe touch-after 2000 " + late;
  auto start = std::chrono::steady_clock::now();
  libs::ShellResult r = libs::ExecuteShell(cmd, 700ms);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.rvalue);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text, "Shell command command '" + cmd + "' timed out");
  EXPECT_EQ(r.stdout_text, "");
  // The call returns after the limit but before 2500 ms. The exact error text is checked, wording
  // included.
  EXPECT_GE(waited, 700ms);
  EXPECT_LT(waited, 2500ms) << "the caller waited for the command";
  // PowerShell, the shell it handed the line to and the probe all ended at the limit.
  std::this_thread::sleep_for(3s);
  // After the 3 s sleep, more than 2000 ms have passed since the start, so a surviving probe would
  // have written the file. GetFileAttributesW returns INVALID_FILE_ATTRIBUTES when the file does
  // not exist.
  EXPECT_EQ(::GetFileAttributesW(win32_test::Widen(late).c_str()), INVALID_FILE_ATTRIBUTES)
      << "the command ran on past its limit";
}

// A variable set by one call is empty in the next, because nothing carries over between calls.
TEST_F(Win32ShellTest, EachCommandHasItsOwnProcess) {
  ASSERT_TRUE(libs::ExecuteShell("$zorvekProbe = 'kept'", kLimit).rvalue);
  libs::ShellResult get = libs::ExecuteShell("$zorvekProbe", kLimit);
  EXPECT_TRUE(get.rvalue);
  EXPECT_EQ(get.stdout_text, "");
}

// Not the fixture, so PATH holds only a missing folder. The error carries a fixed prefix and names
// the program.
TEST(Win32ShellStartTest, AMissingPowerShellFailsToSpawn) {
  ScopedEnv path(L"PATH", L"C:\\no-such-folder");
  libs::ShellResult r = libs::ExecuteShell("echo X", kLimit);
  EXPECT_FALSE(r.rvalue);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text.rfind("Could not spawn PowerShell process: ", 0), 0u) << r.err->text;
  EXPECT_NE(r.err->text.find("powershell.exe"), std::string::npos) << r.err->text;
}

// The whole fingerprint on Windows: the registry's GUID, the three queries through real
// PowerShell processes (fixture answers of the stand-in) and the host name.
TEST_F(Win32ShellTest, FingerprintHashesTheFiveInputsAsTheyCome) {
  if (win32_test::GetEnv(L"ZORVEK_TEST_WRITES_REGISTRY") != L"1") {
    GTEST_SKIP() << "changes HKLM and C:/Windows; set ZORVEK_TEST_WRITES_REGISTRY=1 on a "
                    "throwaway machine";
  }
  // Stored as REG_SZ with its terminator: (36 + 1) * 2 = 74 bytes.
  const std::wstring guid = L"6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e";
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0, nullptr,
                              0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ::RegSetValueExW(key, L"MachineGuid", 0, REG_SZ, reinterpret_cast<const BYTE*>(guid.c_str()),
                   static_cast<DWORD>((guid.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(key);

  // Fixture answers for the three queries. The files use LF line ends, while the expected input
  // below has CR LF, so each answer is hashed as the query returns it, untrimmed.
  const std::string wmi = "C:/Windows/zorvek-standin/wmi";
  ASSERT_TRUE(platform::MakeDirectories(wmi, 0777));
  ASSERT_TRUE(
      platform::WriteWholeFile(wmi + "/mac", "00-11-22-33-44-55\nAA-BB-CC-DD-EE-FF\n", 0666));
  ASSERT_TRUE(platform::WriteWholeFile(wmi + "/domain", "corp.example\n", 0666));
  ASSERT_TRUE(platform::WriteWholeFile(wmi + "/bios-serial", "SN-0042\n", 0666));

  // Read separately and spliced into the expected input, because it differs from machine to
  // machine.
  auto host = libs::GetHostname();
  ASSERT_TRUE(host) << host.error().text;
  auto fingerprint = libs::GetMachineEntropy(kLimit);
  // The files are removed before the fingerprint is checked, so a failed check still cleans up.
  for (const char* f : {"/mac", "/domain", "/bios-serial"}) (void)platform::RemoveFile(wmi + f);
  ASSERT_TRUE(fingerprint) << fingerprint.error().text;

  // Concatenated in this order with no separators: GUID without terminator, MAC lines, domain,
  // host name with no line end, then serial.
  std::string input = "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e" +
                      std::string("00-11-22-33-44-55\r\nAA-BB-CC-DD-EE-FF\r\n") +
                      "corp.example\r\n" + *host + "SN-0042\r\n";
  // SHA-256 gives 32 bytes; n receives the length written.
  unsigned char digest[32];
  unsigned int n = 0;
  ASSERT_EQ(EVP_Digest(input.data(), input.size(), digest, &n, EVP_sha256(), nullptr), 1);
  // Lowercase hex, high nibble first, 64 characters: a byte of 0xa7 becomes "a7".
  std::string hex;
  for (unsigned char b : digest) {
    hex += "0123456789abcdef"[b >> 4];
    hex += "0123456789abcdef"[b & 15];
  }
  EXPECT_EQ(*fingerprint, hex);
}

}  // namespace
