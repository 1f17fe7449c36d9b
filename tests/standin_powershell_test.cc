// The powershell.exe stand-in as the installer meets it: through the runner, over pipes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "libs/shell.h"
#include "scoped_path.h"
#include "test_machine.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ScopedPath;
using testing_support::StandinBinDir;
using testing_support::TempDir;
using testing_support::TestMachine;

// Twenty seconds expressed in milliseconds; every shell call and query in this file gets it as its
// time limit.
constexpr auto kLimit = std::chrono::milliseconds(20s);
// These query texts go to GetWmiInfo verbatim; the fixture tests below show which machine file
// answers each one, so the strings must stay exactly as written.
constexpr const char* kMacQuery =
    "(Get-NetAdapter -InterfaceIndex (Get-NetRoute -DestinationPrefix 0.0.0.0/0).ifIndex)"
    ".MacAddress";
constexpr const char* kDomainQuery = "(Get-WmiObject Win32_ComputerSystem).Domain";
constexpr const char* kBiosQuery = "(Get-WmiObject Win32_BIOS).SerialNumber";

// Binary mode keeps the script bytes as given. The 0755 mode lets the runner find and execute the
// file along PATH.
void WriteExecutable(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

// Builds the installer's task lookup: list tasks as CSV with errors sent to $null, parse the CSV,
// and keep rows whose TaskName equals the name joined onto a backslash. For "Missing" the filter
// compares each TaskName with \Missing. The name is spliced in unquoted, so it must be a bare
// word.
std::string Lookup(std::string_view name) {
  return "schtasks /query /fo csv 2> $null | ConvertFrom-Csv | Where-Object { $_.TaskName -eq "
         "$(Join-Path -Path '\\' -ChildPath " +
         std::string(name) + ") }";
}

class StandinTest : public ::testing::Test {
 protected:
  TestMachine machine_;
  ScopedPath path_{{StandinBinDir()}};
};

TEST_F(StandinTest, CallOperatorRunsScriptsWhateverTheirModeAndProgramsDirectly) {
  const std::string updater = "C:/Program Files/ZorvekAgent/zorvekagent-updater.exe";
  machine_.WriteFile(updater, "#!/bin/sh\necho line1\necho line2\n");
  std::filesystem::permissions(machine_.Host(updater), std::filesystem::perms(0666));
  // The file mode was just set to 0666, with no execute bits, so success shows the call operator
  // runs a script through its shebang line whatever its mode.
  libs::ShellResult r = libs::ExecuteShell("& \"" + updater + "\"", kLimit);
  ASSERT_TRUE(r.rvalue) << r.err.value_or(zorvek::Error{}).text;
  // Each line the script ends with \n arrives in stdout_text ending in \r\n.
  EXPECT_EQ(r.stdout_text, "line1\r\nline2\r\n");

  // An interpreter with its own argument, and arguments quoted as PowerShell quotes them.
  machine_.WriteFile("C:/tools/args.cmd", "#!/usr/bin/env sh\nprintf '%s|' \"$@\"; echo\n");
  // The double-quoted "a b" stays one argument, and the doubled quote inside single quotes yields
  // one quote, so args.cmd prints a b|c|d'e|.
  r = libs::ExecuteShell("& 'C:/tools/args.cmd' \"a b\" c 'd''e'", kLimit);
  ASSERT_TRUE(r.rvalue);
  EXPECT_EQ(r.stdout_text, "a b|c|d'e|\r\n");

  // A program that is no script is executed as it is.
  std::filesystem::create_directories(machine_.Host("C:/tools"));
  // A real binary with no shebang line checks the path where the file is executed directly.
  std::filesystem::copy_file("/bin/echo", machine_.Host("C:/tools/echo.exe"));
  r = libs::ExecuteShell("& \"C:/tools/echo.exe\" hello", kLimit);
  ASSERT_TRUE(r.rvalue);
  EXPECT_EQ(r.stdout_text, "hello\r\n");

  const std::string missing = "& \"C:/Program Files/ZorvekAgent/missing.exe\"";
  r = libs::ExecuteShell(missing, kLimit);
  EXPECT_FALSE(r.rvalue);
  ASSERT_TRUE(r.err);
  // The error text starts with the command path and "The term '", and ends with the failing
  // command after the message, as PowerShell formats a missing command.
  EXPECT_EQ(r.err->text.rfind("C:/Program Files/ZorvekAgent/missing.exe : The term '", 0), 0u)
      << r.err->text;
  EXPECT_TRUE(r.err->text.ends_with("try again.\r\n: " + missing));
}

TEST_F(StandinTest, SchtasksRunsAlongPathAndTheLookupPipelineFiltersItsCsv) {
  TempDir bin;
  WriteExecutable(
      bin.path() / "schtasks",
      "#!/bin/sh\n"
      "if [ \"$1\" = /query ]; then\n"
      "  echo 'ERROR: noise' >&2\n"
      "  printf '\"TaskName\",\"Next Run Time\",\"Status\"\\r\\n'\n"
      "  printf '\"\\\\Other\",\"N/A\",\"Ready\"\\r\\n'\n"
      "  printf '\"TaskName\",\"Next Run Time\",\"Status\"\\r\\n'\n"
      "  printf '\"\\\\ZorvekVeverUMLUpdater\",\"3/7/2024 9:35:00 AM\",\"Ready\"\\r\\n'\n"
      "else\n"
      "  for a; do echo \"[$a]\"; done\n"
      "fi\n");
  // Ahead of the stand-in bin directory, which holds the schtasks stand-in.
  ScopedPath with_schtasks({bin.path(), StandinBinDir()});

  // The fake schtasks writes noise on stderr and repeats the header row. The lookup must still
  // find the updater row, with its next run time, and drop the \Other row.
  libs::ShellResult found = libs::ExecuteShell(Lookup("ZorvekVeverUMLUpdater"), kLimit);
  ASSERT_TRUE(found.rvalue) << found.err.value_or(zorvek::Error{}).text;
  EXPECT_NE(found.stdout_text.find("\\ZorvekVeverUMLUpdater"), std::string::npos);
  EXPECT_NE(found.stdout_text.find("3/7/2024 9:35:00 AM"), std::string::npos);
  EXPECT_EQ(found.stdout_text.find("\\Other"), std::string::npos);

  // "TaskName" matches only the repeated header's text, without the backslash. The name one
  // character short shows the filter needs an exact match, not a prefix.
  for (const char* absent : {"Missing", "TaskName", "ZorvekVeverUMLUpdate"}) {
    libs::ShellResult r = libs::ExecuteShell(Lookup(absent), kLimit);
    EXPECT_TRUE(r.rvalue) << absent;
    EXPECT_EQ(r.stdout_text, "") << absent;
  }

  libs::ShellResult create = libs::ExecuteShell(
      "schtasks /Create /XML \"C:/Program Files/ZorvekAgent/ZorvekVeverUMLUpdater\" /TN "
      "\"ZorvekVeverUMLUpdater\"",
      kLimit);
  ASSERT_TRUE(create.rvalue);
  EXPECT_EQ(create.stdout_text,
            "[/Create]\r\n[/XML]\r\n[C:/Program Files/ZorvekAgent/ZorvekVeverUMLUpdater]\r\n"
            "[/TN]\r\n[ZorvekVeverUMLUpdater]\r\n");
}

TEST_F(StandinTest, WithoutSchtasksTheLookupFindsNothingAndACallFails) {
  // powershell.exe alone: the stand-in bin directory also holds the schtasks stand-in.
  TempDir only_powershell;
  // Linking only powershell.exe, with keep_rest false, leaves a PATH on which no schtasks exists
  // at all.
  std::filesystem::create_symlink(StandinBinDir() / "powershell.exe",
                                  only_powershell.path() / "powershell.exe");
  ScopedPath no_schtasks({only_powershell.path()}, /*keep_rest=*/false);
  libs::ShellResult lookup = libs::ExecuteShell(Lookup("ZorvekVeverUMLUpdater"), kLimit);
  // The lookup succeeds with empty output because its 2> $null swallows the not-recognized error.
  EXPECT_TRUE(lookup.rvalue) << "2> $null hides the missing program";
  EXPECT_EQ(lookup.stdout_text, "");
  libs::ShellResult call = libs::ExecuteShell("schtasks /query /fo csv", kLimit);
  EXPECT_FALSE(call.rvalue);
  ASSERT_TRUE(call.err);
  // The same program called without the redirect fails with PowerShell's not-recognized message.
  EXPECT_EQ(call.err->text.rfind("schtasks : The term 'schtasks' is not recognized", 0), 0u);
}

TEST_F(StandinTest, FingerprintQueriesAnswerFromTheMachinesFixtures) {
  machine_.WriteFile("C:/Windows/zorvek-standin/wmi/mac", "00-11-22-33-44-55\n");
  machine_.WriteFile("C:/Windows/zorvek-standin/wmi/domain", "corp.example\r\n");
  machine_.WriteFile("C:/Windows/zorvek-standin/wmi/bios-serial", "");
  // The mac fixture ends in \n and comes back ending in \r\n. The domain fixture already ends in
  // \r\n and is unchanged. An empty serial file gives success with an empty string.
  EXPECT_EQ(libs::GetWmiInfo(kMacQuery, kLimit).value_or("?"), "00-11-22-33-44-55\r\n");
  EXPECT_EQ(libs::GetWmiInfo(kDomainQuery, kLimit).value_or("?"), "corp.example\r\n");
  EXPECT_EQ(libs::GetWmiInfo(kBiosQuery, kLimit).value_or("?"), "") << "empty means none";
}

TEST_F(StandinTest, MacAddressesOfEveryDefaultRouteInRouteOrder) {
  // The kernel's routing table layout: two default routes, one route that is down, one
  // that is no default route.
  machine_.WriteFile("C:/Windows/zorvek-standin/net/route",
                     "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\t"
                     "Window\tIRTT\n"
                     "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                     "eth9\t00000000\t0101A8C0\t0002\t0\t0\t50\t00000000\t0\t0\t0\n"
                     "eth1\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                     "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n");
  machine_.WriteFile("C:/Windows/zorvek-standin/net/wlan0/address", "aa:bb:cc:0d:0e:0f\n");
  machine_.WriteFile("C:/Windows/zorvek-standin/net/eth0/address", "00:11:22:33:44:55\n");
  machine_.WriteFile("C:/Windows/zorvek-standin/net/eth1/address", "66:66:66:66:66:66\n");
  machine_.WriteFile("C:/Windows/zorvek-standin/net/eth9/address", "99:99:99:99:99:99\n");
  // Only rows with destination 00000000 and the up bit set in Flags count. So eth9 (flags 0002)
  // and eth1 (nonzero destination) are skipped. The result keeps table order, wlan0 before eth0,
  // even though wlan0's metric is 600 and eth0's is 100. Colons become dashes and letters are
  // upper-cased.
  auto mac = libs::GetWmiInfo(kMacQuery, kLimit);
  ASSERT_TRUE(mac) << mac.error().text;
  EXPECT_EQ(*mac, "AA-BB-CC-0D-0E-0F\r\n00-11-22-33-44-55\r\n");

  // No default route at all: Get-NetRoute complains on the error stream.
  machine_.WriteFile("C:/Windows/zorvek-standin/net/route",
                     "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n");
  // With only the header row, the query fails instead of returning an empty string.
  auto none = libs::GetWmiInfo(kMacQuery, kLimit);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text.rfind("Get-NetRoute : No MSFT_NetRoute objects found", 0), 0u);
  EXPECT_TRUE(none.error().text.ends_with(std::string("retry.\r\n: ") + kMacQuery));
}

TEST_F(StandinTest, HostAnswersHaveTheShapesWindowsPrints) {
  auto domain = libs::GetWmiInfo(kDomainQuery, kLimit);
  ASSERT_TRUE(domain) << domain.error().text;
  // Passing sizeof minus one keeps a final NUL in the zeroed buffer even if the name is truncated.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::string name = host;
  // The expected domain is everything after the first dot of the host name. For "build.lab.local"
  // it is "lab.local"; a name with no dot gives WORKGROUP.
  std::string want =
      name.find('.') == std::string::npos ? "WORKGROUP" : name.substr(name.find('.') + 1);
  EXPECT_EQ(*domain, want + "\r\n");

  auto serial = libs::GetWmiInfo(kBiosQuery, kLimit);
  ASSERT_TRUE(serial) << serial.error().text;
  EXPECT_TRUE(std::regex_match(*serial, std::regex("[^\r\n]+\r\n"))) << *serial;
  // A second call must return the same serial, so the answer is stable between queries.
  EXPECT_EQ(libs::GetWmiInfo(kBiosQuery, kLimit).value_or("?"), *serial) << "stable";

  std::ifstream routes("/proc/net/route");
  std::string table((std::istreambuf_iterator<char>(routes)), {});
  // Looks in the real routing table for a default route: destination 00000000, an odd last Flags
  // digit (the up bit), and mask 00000000. Without one, the MAC query would fail, so the test is
  // skipped.
  if (!std::regex_search(table, std::regex("\n\\S+\t00000000\t[0-9A-F]+\t[0-9A-F]*[13579BDF]\t"
                                           "\\S+\t\\S+\t\\S+\t00000000"))) {
    GTEST_SKIP() << "this host has no default route";
  }
  auto mac = libs::GetWmiInfo(kMacQuery, kLimit);
  ASSERT_TRUE(mac) << mac.error().text;
  EXPECT_TRUE(std::regex_match(*mac, std::regex("(([0-9A-F]{2}-){5}[0-9A-F]{2}\r\n)+"))) << *mac;
}

}  // namespace
