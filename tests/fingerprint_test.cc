// The machine fingerprint from the stand-in machine's registry and the stand-in PowerShell,
// checked against a digest that sha256sum computes from the same five inputs.
#include "libs/fingerprint.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "platform/platform.h"
#include "scoped_path.h"
#include "test_machine.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ScopedPath;
using testing_support::StandinBinDir;
using testing_support::TempDir;
using testing_support::TestMachine;

// The registry value file: a type line, then the data.
constexpr const char* kGuidValue =
    "C:/Windows/zorvek-standin/registry/HKLM/SOFTWARE/Microsoft/Cryptography/MachineGuid";
constexpr const char* kGuid = "4c4c4544-0032-3510-8052-b4c04f4e3732";

// sha256sum over a file holding exactly these bytes.
std::string Sha256Sum(const std::string& bytes) {
  // The bytes are written in binary mode so "\r\n" and NUL bytes reach sha256sum unchanged; the
  // first 64 characters of its output are the hex digest, and a failed popen gives an empty
  // string.
  TempDir dir;
  auto file = dir.path() / "input";
  std::ofstream(file, std::ios::binary) << bytes;
  std::string cmd = "sha256sum '" + file.string() + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return {};
  char line[128] = {};
  std::string out = std::fgets(line, sizeof line, pipe) ? line : "";
  ::pclose(pipe);
  return out.substr(0, 64);
}

std::string ShortHostName() {
  char host[256] = {};
  // Passing size - 1 keeps a terminating NUL even if the name fills the buffer; the name is cut at
  // the first '.', or kept whole if it has none.
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  std::string name = host;
  return name.substr(0, name.find('.'));
}

class FingerprintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each query's output file ends in "\n", which the digest expects as "\r\n".
    machine_.WriteFile(kGuidValue, std::string("REG_SZ\n") + kGuid);
    machine_.WriteFile("C:/Windows/zorvek-standin/wmi/mac", "00-11-22-33-44-55\n");
    machine_.WriteFile("C:/Windows/zorvek-standin/wmi/domain", "WORKGROUP\n");
    machine_.WriteFile("C:/Windows/zorvek-standin/wmi/bios-serial", "VMware-56 4d 1a\n");
  }

  TestMachine machine_;
  // Puts StandinBinDir first on PATH for each test, so the fingerprint's queries run the
  // powershell found there.
  ScopedPath path_{{StandinBinDir()}};
};

TEST_F(FingerprintTest, DigestOfTheFiveInputsEndToEnd) {
  auto host = libs::GetHostname();
  ASSERT_TRUE(host) << host.error().text;
  EXPECT_EQ(*host, ShortHostName());

  auto fingerprint = libs::GetMachineEntropy();
  ASSERT_TRUE(fingerprint) << fingerprint.error().text;
  EXPECT_TRUE(std::regex_match(*fingerprint, std::regex("[0-9a-f]{64}"))) << *fingerprint;
  // Input order: GUID with no line end, MAC, domain, bare short hostname, BIOS serial, each
  // query's output ending in "\r\n".
  EXPECT_EQ(*fingerprint, Sha256Sum(std::string(kGuid) + "00-11-22-33-44-55\r\n" + "WORKGROUP\r\n" +
                                    ShortHostName() + "VMware-56 4d 1a\r\n"));
  auto again = libs::GetMachineEntropy();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *fingerprint) << "an unchanged machine keeps its fingerprint";

  // Every input counts, a query that prints nothing included.
  machine_.WriteFile("C:/Windows/zorvek-standin/wmi/bios-serial", "");
  auto no_serial = libs::GetMachineEntropy();
  ASSERT_TRUE(no_serial) << no_serial.error().text;
  EXPECT_EQ(*no_serial, Sha256Sum(std::string(kGuid) + "00-11-22-33-44-55\r\n" + "WORKGROUP\r\n" +
                                  ShortHostName()));
}

TEST_F(FingerprintTest, TwoDefaultRoutesHashBothAddressLines) {
  // Without the mac file the MAC addresses come from the route table and each interface's address
  // file.
  std::filesystem::remove(machine_.Host("C:/Windows/zorvek-standin/wmi/mac"));
  machine_.WriteFile("C:/Windows/zorvek-standin/net/route",
                     "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
                     "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\n"
                     "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\n");
  machine_.WriteFile("C:/Windows/zorvek-standin/net/eth0/address", "00:11:22:33:44:55\n");
  machine_.WriteFile("C:/Windows/zorvek-standin/net/wlan0/address", "aa:bb:cc:dd:ee:ff\n");
  auto fingerprint = libs::GetMachineEntropy();
  ASSERT_TRUE(fingerprint) << fingerprint.error().text;
  EXPECT_EQ(*fingerprint,
            Sha256Sum(std::string(kGuid) + "00-11-22-33-44-55\r\nAA-BB-CC-DD-EE-FF\r\n" +
                      "WORKGROUP\r\n" + ShortHostName() + "VMware-56 4d 1a\r\n"));
}

// An empty value is read like any other: it adds nothing to the digest, and the other four
// facts still make the fingerprint.
TEST_F(FingerprintTest, EmptyMachineGuidEntersTheDigestAsEmpty) {
  const std::string rest =
      "00-11-22-33-44-55\r\nWORKGROUP\r\n" + ShortHostName() + "VMware-56 4d 1a\r\n";
  // Length 12 is "REG_SZ\n" (7) plus "\0rest" (5): data that starts with a NUL reads as empty,
  // like the two value-less forms.
  for (const std::string& value :
       {std::string("REG_SZ\n"), std::string("REG_SZ\n\0rest", 12), std::string("REG_EXPAND_SZ\n")}) {
    machine_.WriteFile(kGuidValue, value);
    auto fingerprint = libs::GetMachineEntropy();
    ASSERT_TRUE(fingerprint) << fingerprint.error().text;
    EXPECT_EQ(*fingerprint, Sha256Sum(rest));
  }
}

TEST_F(FingerprintTest, MachineGuidLookupFailuresStopBeforeAnyQuery) {
  // A powershell.exe that only notes that it was started.
  TempDir spy_dir;
  auto started = spy_dir.path() / "started";
  auto spy = spy_dir.path() / "powershell.exe";
  // The spy only creates the started file; mode 0755 lets the PATH lookup execute it.
  std::ofstream(spy) << "#!/bin/sh\ntouch '" << started.string() << "'\n";
  std::filesystem::permissions(spy, std::filesystem::perms(0755));
  ScopedPath spy_path({spy_dir.path()});

  const std::string prefix = "Error reading MachineGuid from registry: ";
  struct Case {
    const char* name;
    std::optional<std::string> value;  // nothing: no value file
    std::string want;
  } cases[] = {
      {"missing value", std::nullopt, prefix + "The system cannot find the file specified."},
      {"number type", std::string("REG_DWORD\n1234"),
       prefix + "Data of this type is not supported."},
      {"binary type", std::string("REG_BINARY\n") + kGuid,
       prefix + "Data of this type is not supported."},
      {"no type line", std::string(""), prefix + "Data of this type is not supported."},
  };
  for (const auto& c : cases) {
    // Removed first, so the missing-value case has no file and each other case starts from its own
    // value.
    std::filesystem::remove(machine_.Host(kGuidValue));
    if (c.value) machine_.WriteFile(kGuidValue, *c.value);
    // A 2 s limit keeps a wrongly started query from stalling the test.
    auto fingerprint = libs::GetMachineEntropy(2s);
    ASSERT_FALSE(fingerprint) << c.name;
    EXPECT_EQ(fingerprint.error().text, c.want) << c.name;
    EXPECT_FALSE(std::filesystem::exists(started)) << c.name << ": a query was started";
  }
  // The key itself missing reads the same as the value missing.
  std::filesystem::remove_all(machine_.Host("C:/Windows/zorvek-standin/registry/HKLM/SOFTWARE"));
  // The .keep file keeps HKLM present while the whole SOFTWARE subtree is gone.
  machine_.WriteFile("C:/Windows/zorvek-standin/registry/HKLM/.keep", "");
  auto no_key = libs::GetMachineEntropy(2s);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().text, prefix + "The system cannot find the file specified.");
  EXPECT_FALSE(std::filesystem::exists(started));

  // With a GUID in place the first query does start (and fails: the spy prints nothing).
  machine_.WriteFile(kGuidValue, std::string("REG_SZ\n") + kGuid);
  // With a valid GUID the spy runs and prints nothing, so the computation fails after the first
  // query starts.
  auto queried = libs::GetMachineEntropy(2s);
  ASSERT_FALSE(queried);
  EXPECT_TRUE(std::filesystem::exists(started));
}

TEST_F(FingerprintTest, AQueryPastItsLimitEndsTheComputationWithTheTimeOut) {
  TempDir slow_dir;
  auto slow = slow_dir.path() / "powershell.exe";
  // The query sleeps 2 s, ten times the 200 ms limit below.
  std::ofstream(slow) << "#!/bin/sh\nsleep 2\n";
  std::filesystem::permissions(slow, std::filesystem::perms(0755));
  ScopedPath slow_path({slow_dir.path()});
  auto fingerprint = libs::GetMachineEntropy(200ms);
  ASSERT_FALSE(fingerprint);
  // The message names the MAC query, the first one run after the GUID is read.
  EXPECT_EQ(fingerprint.error().text,
            "Shell command command '(Get-NetAdapter -InterfaceIndex (Get-NetRoute "
            "-DestinationPrefix 0.0.0.0/0).ifIndex).MacAddress' timed out");
}

TEST(MachineGuidTest, RegistryValuesAndTheHostsOwnIdentity) {
  TestMachine machine;
  // No stand-in registry at all: the host's machine id, written as a GUID.
  std::ifstream id_file("/etc/machine-id");
  std::string id;
  std::getline(id_file, id);
  auto guid = platform::MachineGuid();
  if (id.size() == 32) {
    ASSERT_TRUE(guid) << guid.error().text;
    EXPECT_EQ(*guid, id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" +
                         id.substr(16, 4) + "-" + id.substr(20));
    EXPECT_TRUE(std::regex_match(*guid, std::regex("[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}")));
  }

  struct Case {
    std::string stored;
    std::string want;
  } cases[] = {
      {std::string("REG_SZ\n") + kGuid, kGuid},
      {"REG_SZ\r\nvalue with\nline feed", "value with\nline feed"},
      {"REG_EXPAND_SZ\n%SystemRoot%-guid", "%SystemRoot%-guid"},  // not expanded
      {std::string("REG_SZ\nabc\0def", 14), "abc"},
  };
  for (const auto& c : cases) {
    machine.WriteFile(kGuidValue, c.stored);
    auto value = platform::MachineGuid();
    ASSERT_TRUE(value) << c.stored << ": " << value.error().text;
    EXPECT_EQ(*value, c.want);
  }
}

}  // namespace
