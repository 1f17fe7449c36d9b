// The installation checks on a stand-in machine: the state file, the key, request and
// certificate files and whether they belong together, the agent certificate, the update
// task, the updater, the log directory, free space and the last error of the agent log.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "doctor/host_checks.h"
#include "doctor/installation_checks.h"
#include "doctor/report.h"
#include "doctor/task_check.h"
#include "https_server.h"
#include "libs/state.h"
#include "libs/task.h"
#include "libs/utf16.h"
#include "platform/platform.h"
#include "scoped_path.h"
#include "test_certs.h"
#include "test_csr.h"
#include "test_machine.h"

namespace {

using doctor::Check;
using doctor::Outcome;
using testing_support::TestMachine;

const std::string kData = "C:/ProgramData/ZorvekAgent/";
const std::string kProgram = "C:/Program Files/ZorvekAgent/";
const std::string kId = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";

std::string Dump(const std::vector<Check>& checks) {
  return doctor::RenderText(doctor::Report{checks});
}

const Check& Find(const std::vector<Check>& checks, const std::string& id) {
  for (const Check& c : checks) {
    if (c.id == id) return c;
  }
  throw std::runtime_error("no check " + id);
}

class DoctorInstallTest : public ::testing::Test {
 protected:
  // What a complete enrollment leaves: state, key, request, certificate and chain.
  static void WriteEnrollment(TestMachine& machine) {
    const auto& pki = testing_support::GetTestPki();
    libs::CsrKey pair = testing_support::MakeTestCsr(kId);
    machine.WriteFile(kData + ".machine_state",
                      libs::EncodeState({kId, true, "PC-DOCTOR", "quality"}));
    machine.WriteFile(kData + "agent.key", pair.key_pem);
    machine.WriteFile(kData + "agent.csr", pair.csr_pem);
    machine.WriteFile(kData + "agent.pem",
                      testing_support::IssueCertificate(pki.ca_key_pem, pki.ca_cert_pem,
                                                        pair.key_pem, {"platform-id-42", {}}) +
                          pki.ca_cert_pem);
    machine.WriteFile(kData + "agent.ca", pki.ca_cert_pem);
  }
  std::vector<Check> Run() { return doctor::CheckStateAndCertificates(options_); }

  TestMachine machine_;
  doctor::InstallationOptions options_;
};

TEST_F(DoctorInstallTest, CompleteEnrollmentPasses) {
  WriteEnrollment(machine_);
  auto checks = Run();
  ASSERT_EQ(checks.size(), 4u);
  for (const Check& c : checks) EXPECT_EQ(c.outcome, Outcome::kPass) << Dump(checks);
  EXPECT_EQ(Find(checks, "install.state").reason, "{" + kId + " true PC-DOCTOR quality}");
  EXPECT_TRUE(Find(checks, "install.certificate").reason.starts_with("CN platform-id-42, valid "))
      << Dump(checks);
}

TEST_F(DoctorInstallTest, FaultsOfTheFilesAreNamed) {
  struct Row {
    std::string label;
    std::function<void(TestMachine&)> spoil;
    std::string id;
    Outcome outcome;
    std::string words;  // the reason holds these words
  };
  const auto& pki = testing_support::GetTestPki();
  const Row rows[] = {
      {"certificate for another key",
       [&](TestMachine& m) {
         m.WriteFile(kData + "agent.pem",
                     testing_support::IssueCertificate(pki.ca_key_pem, pki.ca_cert_pem,
                                                       testing_support::NewKeyPem(), {"x", {}}));
       },
       "install.key_match", Outcome::kFail, "certificate does not match the key"},
      {"request for another key",
       [](TestMachine& m) {
         m.WriteFile(kData + "agent.csr", testing_support::MakeTestCsr(kId).csr_pem);
       },
       "install.key_match", Outcome::kFail, "agent.csr was made for a different key"},
      {"garbled key", [](TestMachine& m) { m.WriteFile(kData + "agent.key", "not a key"); },
       "install.key_match", Outcome::kFail, "read private key"},
      {"missing certificate",
       [](TestMachine& m) { std::filesystem::remove(m.Host(kData + "agent.pem")); },
       "install.files", Outcome::kFail, "agent.pem"},
      {"missing certificate, nothing to compare",
       [](TestMachine& m) { std::filesystem::remove(m.Host(kData + "agent.pem")); },
       "install.key_match", Outcome::kSkip, "a file is missing"},
      {"expired certificate",
       [&](TestMachine& m) {
         m.WriteFile(kData + "agent.pem",
                     testing_support::IssueCertificate(pki.ca_key_pem, pki.ca_cert_pem,
                                                       m.ReadFile(kData + "agent.key"),
                                                       {"old", {}, -90L * 86400, -86400}));
       },
       "install.certificate", Outcome::kFail, "expired: CN old"},
      {"no state file",
       [](TestMachine& m) { std::filesystem::remove(m.Host(kData + ".machine_state")); },
       "install.state", Outcome::kFail, "cannot read the state file"},
      {"broken state file",
       [](TestMachine& m) { m.WriteFile(kData + ".machine_state", "{\"MachineID\":"); },
       "install.state", Outcome::kFail, "cannot be decoded"},
      {"not activated",
       [](TestMachine& m) {
         m.WriteFile(kData + ".machine_state",
                     libs::EncodeState({kId, false, "PC-DOCTOR", "quality"}));
       },
       "install.state", Outcome::kFail, "not activated"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    TestMachine machine;
    WriteEnrollment(machine);
    row.spoil(machine);
    auto checks = Run();
    const Check& c = Find(checks, row.id);
    EXPECT_EQ(c.outcome, row.outcome) << Dump(checks);
    EXPECT_NE(c.reason.find(row.words), std::string::npos) << c.reason;
    if (row.outcome == Outcome::kFail) {
      EXPECT_EQ(doctor::ExitStatus({checks}), 1);
    }
  }
}

TEST_F(DoctorInstallTest, UpdaterPresentOrMissing) {
  Check missing = doctor::CheckUpdater(options_);
  EXPECT_EQ(missing.outcome, Outcome::kFail);
  EXPECT_TRUE(missing.reason.starts_with("missing: " + kProgram + "zorvekagent-updater.exe"))
      << missing.reason;
  machine_.WriteFile(kProgram + "zorvekagent-updater.exe", "#!/bin/sh\necho updater\n");
  Check present = doctor::CheckUpdater(options_);
  EXPECT_EQ(present.outcome, Outcome::kPass) << present.reason;
  EXPECT_NE(present.reason.find("23 bytes"), std::string::npos) << present.reason;
}

TEST_F(DoctorInstallTest, LogDirectoryMustTakeNewFilesAndIsLeftAsItWas) {
  Check absent = doctor::CheckLogDirectory();
  EXPECT_EQ(absent.outcome, Outcome::kFail);
  EXPECT_TRUE(absent.reason.starts_with("cannot create a file in C:/ProgramData/ZorvekAgent/log/"))
      << absent.reason;
  ASSERT_TRUE(platform::MakeDirectories(kData + "log", 0755));
  Check present = doctor::CheckLogDirectory();
  EXPECT_EQ(present.outcome, Outcome::kPass) << present.reason;
  EXPECT_TRUE(std::filesystem::is_empty(machine_.Host(kData + "log")));
}

TEST_F(DoctorInstallTest, FreeSpaceIsMeasuredOnTheNearestExistingDirectory) {
  auto checks = doctor::CheckFreeSpace(1);
  ASSERT_EQ(checks.size(), 2u);
  for (const Check& c : checks) EXPECT_EQ(c.outcome, Outcome::kPass) << c.reason;
  // No volume has this much free.
  auto full = doctor::CheckFreeSpace(~0ull);
  EXPECT_EQ(full[0].outcome, Outcome::kFail);
  EXPECT_NE(full[0].reason.find("are needed"), std::string::npos) << full[0].reason;
}

TEST_F(DoctorInstallTest, LastErrorEntryIsTheNewestOfAllAgentLogs) {
  Check none = doctor::CheckLastLogError();
  EXPECT_EQ(none.outcome, Outcome::kInfo);
  EXPECT_TRUE(none.reason.starts_with("no agent log")) << none.reason;
  machine_.WriteFile(
      kData + "log/zorvekagent-setup.exe.log",
      "{\"level\":\"info\",\"msg\":\"Checking connectivity "
      "requirements...\",\"time\":\"2026-01-02T10:00:00Z\"}\n"
      "{\"level\":\"error\",\"msg\":\"Connectivity requirements not met for these hostnames: "
      "https://x\",\"time\":\"2026-01-02T10:01:40Z\"}\n"
      "{\"level\":\"info\",\"msg\":\"later info\",\"time\":\"2026-01-02T11:00:00Z\"}\n"
      "not json \"level\":\"error\"\n");
  machine_.WriteFile(kData + "log/Setup.exe.log",
                     "{\"level\":\"error\",\"msg\":\"older\",\"time\":\"2025-12-31T09:00:00Z\"}\n");
  Check last = doctor::CheckLastLogError();
  EXPECT_EQ(last.outcome, Outcome::kInfo);
  EXPECT_EQ(last.reason,
            "2026-01-02T10:01:40Z: Connectivity requirements not met for these hostnames: "
            "https://x");
}

// The update task, looked up through the command runner and the stand-ins.
class DoctorTaskTest : public DoctorInstallTest {
 protected:
  testing_support::ScopedPath path_{{testing_support::StandinBinDir()}};
};

TEST_F(DoctorTaskTest, MissingTaskFails) {
  doctor::TaskFindings found = doctor::CheckTask(options_);
  EXPECT_EQ(found.check.outcome, Outcome::kFail);
  EXPECT_EQ(found.check.reason, "missing task: \\ZorvekVeverUMLUpdater is not registered");
}

TEST_F(DoctorTaskTest, RegisteredTaskPasses) {
  ASSERT_TRUE(platform::MakeDirectories(kProgram, 0777));
  ASSERT_TRUE(libs::RegisterBeaconTask());
  doctor::TaskFindings found = doctor::CheckTask(options_);
  EXPECT_EQ(found.check.outcome, Outcome::kPass) << found.check.reason;
  EXPECT_EQ(found.check.reason,
            "\\ZorvekVeverUMLUpdater is registered, runs \"C:\\Program "
            "Files\\ZorvekAgent\\zorvekagent-updater.exe\" as the local system account "
            "(S-1-5-18)");
  ASSERT_TRUE(found.definition_xml);
  EXPECT_NE(found.definition_xml->find("<UserId>S-1-5-18</UserId>"), std::string::npos);
}

TEST_F(DoctorTaskTest, TaskOfAnotherUserIsNotOurs) {
  ASSERT_TRUE(platform::MakeDirectories(kProgram, 0777));
  ASSERT_TRUE(libs::RegisterBeaconTask());
  // Someone registered a task of our name under their own account.
  const std::string registered = "C:/Windows/System32/Tasks/ZorvekVeverUMLUpdater";
  std::string xml = libs::DecodeUtf16(machine_.ReadFile(registered));
  xml.replace(xml.find("S-1-5-18"), 8, "S-1-5-21-1-2-3-1001");
  machine_.WriteFile(registered, libs::EncodeUtf16LeWithBom(xml));
  doctor::TaskFindings found = doctor::CheckTask(options_);
  EXPECT_EQ(found.check.outcome, Outcome::kFail);
  EXPECT_TRUE(found.check.reason.starts_with(
      "\\ZorvekVeverUMLUpdater is registered with another definition: "))
      << found.check.reason;
}

}  // namespace
