// The support bundle, read back with the system's tar: what it carries, that agent.key and
// every line that could hold a secret stay out, and that the manifest says so.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "doctor/bundle.h"
#include "doctor/tar_gz.h"
#include "libs/utf16.h"
#include "run_program.h"
#include "test_machine.h"

namespace {

using testing_support::TempDir;
using testing_support::TestMachine;

const std::string kData = "C:/ProgramData/ZorvekAgent/";
const std::string kProgram = "C:/Program Files/ZorvekAgent/";

std::string ReadHost(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Extracts the archive with tar into `into`; tar's output on failure.
void Extract(const std::filesystem::path& archive, const std::filesystem::path& into) {
  testing_support::RunOptions run;
  run.args = {"-xzf", archive.string(), "-C", into.string()};
  auto out = testing_support::RunProgram("/usr/bin/tar", run);
  ASSERT_EQ(out.exit_status, 0) << out.err;
  ASSERT_TRUE(out.err.empty()) << out.err;
}

TEST(DoctorTarTest, SystemTarReadsWhatWeWrite) {
  std::vector<doctor::TarEntry> entries = {
      {"root/empty.txt", "", 1700000000},
      {"root/block.bin", std::string(512, 'b'), 1700000000},
      {"root/" + std::string(120, 'd') + "/" + std::string(90, 'f') + ".txt", "long name\n",
       1700000000},
  };
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  entries.push_back({"root/bytes", binary, 1700000000});
  auto tar = doctor::TarArchive(entries);
  ASSERT_TRUE(tar) << tar.error().text;
  EXPECT_EQ(tar->size() % 512, 0u);
  auto gz = doctor::Gzip(*tar);
  ASSERT_TRUE(gz);
  EXPECT_EQ(*doctor::Gunzip(*gz, 1 << 20), *tar);

  TempDir dir;
  std::ofstream(dir.path() / "a.tar.gz", std::ios::binary) << *gz;
  std::filesystem::create_directory(dir.path() / "out");
  Extract(dir.path() / "a.tar.gz", dir.path() / "out");
  for (const auto& e : entries) {
    EXPECT_EQ(ReadHost(dir.path() / "out" / e.name), e.data) << e.name;
  }
  auto mtime = std::chrono::file_clock::to_sys(
      std::filesystem::last_write_time(dir.path() / "out/root/bytes"));
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(mtime.time_since_epoch()).count(),
            1700000000);

  // A name that no split makes fit is refused, not cut.
  EXPECT_FALSE(doctor::TarArchive({{std::string(300, 'x'), "", 0}}));
  EXPECT_FALSE(doctor::Gunzip(gz->substr(0, gz->size() / 2), 1 << 20));
  EXPECT_FALSE(doctor::Gunzip(*gz, 100));
}

TEST(DoctorBundleTest, CarriesTheFilesButNeitherTheKeyNorSecretLines) {
  TestMachine machine;
  const std::string key =
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEsecret\n-----END RSA PRIVATE KEY-----\n";
  machine.WriteFile(kData + "agent.key", key);
  machine.WriteFile(
      kData + "agent.csr",
      "-----BEGIN CERTIFICATE REQUEST-----\nMIIcsr\n-----END CERTIFICATE REQUEST-----\n");
  machine.WriteFile(kData + "agent.pem",
                    "-----BEGIN CERTIFICATE-----\nMIIpem\n-----END CERTIFICATE-----\n");
  // A chain file that holds a key by mistake is left out whole.
  machine.WriteFile(kData + "agent.ca",
                    "-----BEGIN CERTIFICATE-----\nMIIca\n-----END CERTIFICATE-----\n" + key);
  machine.WriteFile(
      kData + ".machine_state",
      "{\"MachineID\":\"abc\",\"Enabled\":true,\"Name\":\"PC\",\"UpdateChannel\":\"quality\"}");
  machine.WriteFile(
      kData + "log/zorvekagent-setup.exe.log",
      "{\"level\":\"info\",\"msg\":\"Checking connectivity requirements...\"}\n"
      "{\"level\":\"error\",\"msg\":\"Error enrolling machine: OTP SECRET-OTP-1 refused\"}\n"
      "{\"level\":\"info\",\"msg\":\"New machine state: x\"}\n");
  auto backup = doctor::Gzip("{\"level\":\"info\",\"msg\":\"old run\"}\nproxy https://u:pw@p:1\n");
  ASSERT_TRUE(backup);
  machine.WriteFile(kData + "log/zorvekagent-setup.exe-2026-01-01T00-00-00.000.log.gz", *backup);
  machine.WriteFile(kData + "log/other.txt", "not a log");
  machine.WriteFile(kData + "nsclient/nsclient.log", "");
  machine.WriteFile(kProgram + "ZorvekVeverUMLUpdater",
                    libs::EncodeUtf16LeWithBom("<Task>\r\n  <UserId>S-1-5-18</UserId>\r\n</Task>"));

  TempDir out;
  const auto archive = out.path() / "bundle.tar.gz";
  const std::string json = "{\n  \"tool\": \"zorvekagent-doctor\"\n}\n";
  auto written = doctor::WriteBundle(archive.string(), json, std::string("<Task>registered</Task>"),
                                     1767225600);
  ASSERT_TRUE(written) << written.error().text;
  std::filesystem::create_directory(out.path() / "x");
  Extract(archive, out.path() / "x");
  const auto root = out.path() / "x/zorvekagent-doctor";

  EXPECT_EQ(ReadHost(root / "doctor.json"), json);
  EXPECT_EQ(ReadHost(root / "data/agent.csr"), machine.ReadFile(kData + "agent.csr"));
  EXPECT_EQ(ReadHost(root / "data/agent.pem"), machine.ReadFile(kData + "agent.pem"));
  EXPECT_EQ(ReadHost(root / "data/.machine_state"), machine.ReadFile(kData + ".machine_state"));
  EXPECT_EQ(ReadHost(root / "log/zorvekagent-setup.exe.log"),
            "{\"level\":\"info\",\"msg\":\"Checking connectivity requirements...\"}\n"
            "{\"level\":\"info\",\"msg\":\"New machine state: x\"}\n");
  // The backup is carried unpacked, its secret line left out.
  EXPECT_EQ(ReadHost(root / "log/zorvekagent-setup.exe-2026-01-01T00-00-00.000.log"),
            "{\"level\":\"info\",\"msg\":\"old run\"}\n");
  EXPECT_FALSE(std::filesystem::exists(root / "log/other.txt"));
  EXPECT_EQ(ReadHost(root / "program/ZorvekVeverUMLUpdater.xml"),
            "<Task>\r\n  <UserId>S-1-5-18</UserId>\r\n</Task>");
  EXPECT_EQ(ReadHost(root / "task/registered.xml"), "<Task>registered</Task>");
  EXPECT_NE(ReadHost(root / "listings/nsclient.txt").find(" nsclient.log\n"), std::string::npos);
  EXPECT_NE(ReadHost(root / "listings/log.txt").find("file 9 "), std::string::npos)
      << ReadHost(root / "listings/log.txt");

  // Nothing of the key or the secret lines anywhere in the bundle.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(out.path() / "x")) {
    if (!entry.is_regular_file()) continue;
    std::string text = ReadHost(entry.path());
    EXPECT_EQ(text.find("MIIEsecret"), std::string::npos) << entry.path();
    EXPECT_EQ(text.find("SECRET-OTP-1"), std::string::npos) << entry.path();
    EXPECT_EQ(text.find("pw@"), std::string::npos) << entry.path();
    EXPECT_NE(entry.path().filename(), "agent.key");
  }
  EXPECT_FALSE(std::filesystem::exists(root / "data/agent.ca"));

  const std::string manifest = ReadHost(root / "MANIFEST.txt");
  for (const char* line :
       {"  C:/ProgramData/ZorvekAgent/agent.key: the private key, never included\n",
        "  C:/ProgramData/ZorvekAgent/agent.ca: holds private key material\n",
        "  log/zorvekagent-setup.exe.log line 2: may hold the enrollment OTP\n",
        "  log/zorvekagent-setup.exe-2026-01-01T00-00-00.000.log line 2: holds credentials in a "
        "URL\n",
        "  doctor.json ("}) {
    EXPECT_NE(manifest.find(line), std::string::npos) << line << "\n" << manifest;
  }
  EXPECT_NE(manifest.find("  doctor.json (" + std::to_string(json.size()) + " bytes)\n"),
            std::string::npos);
  EXPECT_EQ(written->omitted_lines.size(), 2u);
}

TEST(DoctorBundleTest, LinksInTheLogDirectoryAreNotFollowed) {
  TestMachine machine;
  machine.WriteFile("C:/elsewhere/secret.log", "{\"msg\":\"not ours\"}\n");
  std::filesystem::create_directories(machine.Host(kData + "log"));
  std::filesystem::create_symlink(machine.Host("C:/elsewhere/secret.log"),
                                  machine.Host(kData + "log/planted.log"));
  doctor::BundleContent content = doctor::CollectBundle("{}", std::nullopt, 0);
  for (const auto& e : content.entries) EXPECT_EQ(e.name.find("planted"), std::string::npos);
  bool listed = false;
  for (const auto& text : content.left_out) {
    listed = listed || text == kData + "log/planted.log: a link, not followed";
  }
  EXPECT_TRUE(listed);
}

}  // namespace
