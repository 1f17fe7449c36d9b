// The built doctor as a process: after a complete installation against the reference
// services every check passes; before one, the installation checks name what is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "doctor/proxy.h"
#include "loopback.h"
#include "refservices_process.h"
#include "run_program.h"
#include "scoped_path.h"
#include "test_machine.h"

namespace {

using testing_support::RefServicesProcess;
using testing_support::RunOptions;
using testing_support::RunOutcome;
using testing_support::TempDir;
using testing_support::TestMachine;

const std::string kInstaller = ZORVEK_BINARY_DIR "/tests/zorvekagent-setup-e2e";
const std::string kDoctor = ZORVEK_BINARY_DIR "/tests/zorvekagent-doctor-e2e";
const std::string kRefServices = ZORVEK_BINARY_DIR "/tools/refservices/zorvek-refservices";
const std::string kOtp = "E2E-CAMPAIGN-OTP";

class DoctorE2eTest : public ::testing::Test {
 protected:
  DoctorE2eTest() {
    // The routes must not depend on the proxy variables of whoever runs the tests.
    for (std::string_view name : doctor::kProxyVariables) {
      clear_.push_back(
          std::make_unique<testing_support::ScopedEnv>(std::string(name).c_str(), nullptr));
    }
  }
  void SetUp() override {
    // The fingerprint's MAC query answers without a default route too (a test network).
    machine_.WriteFile("C:/Windows/zorvek-standin/wmi/mac", "00-11-22-33-44-55\n");
  }
  RunOutcome Run(const std::string& program, std::vector<std::string> args) {
    RunOptions run;
    run.args = std::move(args);
    run.timeout = std::chrono::seconds(120);
    run.env = {{"SSL_CERT_FILE", services_.ca_file().string()}};
    return testing_support::RunProgram(program, run);
  }

  std::vector<std::unique_ptr<testing_support::ScopedEnv>> clear_;
  TestMachine machine_;
  testing_support::ScopedPath path_{{testing_support::StandinBinDir()}};
  RefServicesProcess services_{kRefServices, {"--enroll-otp=" + kOtp}};
  const bool root_ = ::geteuid() == 0;
};

TEST_F(DoctorE2eTest, EveryCheckPassesAfterACompleteInstallation) {
  RunOutcome install = Run(kInstaller, {"-uninteractive", "-otp", kOtp});
  ASSERT_EQ(install.exit_status, 0) << install.out << install.err;

  RunOutcome text = Run(kDoctor, {});
  // Only the rights check depends on who runs the suite.
  EXPECT_EQ(text.exit_status, root_ ? 0 : 1) << text.out << text.err;
  std::istringstream lines(text.out);
  std::string line;
  int checks = 0;
  while (std::getline(lines, line) && line.starts_with("[")) {
    ++checks;
    bool fine = line.starts_with("[ OK ] ") || line.starts_with("[INFO] ") ||
                (!root_ && line.starts_with("[FAIL] Administrator rights: "));
    EXPECT_TRUE(fine) << line << "\n" << text.out;
  }
  EXPECT_EQ(checks, 22) << text.out;
  EXPECT_EQ(line, root_ ? "All checks passed (20 passed, 0 failed, 2 for information, 0 skipped)"
                        : "1 of 22 checks failed (19 passed, 1 failed, 2 for information, 0 "
                          "skipped)")
      << text.out;
  EXPECT_NE(text.out.find("[ OK ] Enrollment API: HTTP status: GET https://localhost:" +
                          std::to_string(ZORVEK_E2E_ENROLL_PORT) + " answered 200 OK"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("[ OK ] Distribution site: clock: within "), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("[INFO] Last error in the agent log: no error entry"), std::string::npos)
      << text.out;

  RunOutcome json = Run(kDoctor, {"--json"});
  auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["ok"], root_);
  std::set<std::string> ids;
  for (const auto& check : doc["checks"]) {
    ids.insert(check["id"].get<std::string>());
    if (check["id"] != "env.elevated" || root_) {
      EXPECT_TRUE(check["status"] == "pass" || check["status"] == "info") << check.dump();
    }
  }
  for (const char* id :
       {"env.elevated",      "env.proxy",       "enroll.resolve",    "enroll.connect",
        "enroll.tls",        "enroll.http",     "enroll.clock",      "dist.resolve",
        "dist.connect",      "dist.tls",        "dist.http",         "dist.clock",
        "install.state",     "install.files",   "install.key_match", "install.certificate",
        "install.task",      "install.updater", "host.log_dir",      "host.disk_data",
        "host.disk_program", "host.last_error"}) {
    EXPECT_EQ(ids.count(id), 1u) << id;
  }

  // The doctor wrote nothing of the installer's own.
  EXPECT_TRUE(std::filesystem::is_empty(machine_.Host("C:/ProgramData/ZorvekAgent/log")) ||
              !std::filesystem::exists(
                  machine_.Host("C:/ProgramData/ZorvekAgent/log/zorvekagent-doctor-e2e.log")));
}

TEST_F(DoctorE2eTest, BundleAfterAnInstallation) {
  RunOutcome install = Run(kInstaller, {"-uninteractive", "-otp", kOtp});
  ASSERT_EQ(install.exit_status, 0) << install.out << install.err;
  TempDir out;
  const auto archive = out.path() / "support.tar.gz";
  RunOutcome run = Run(kDoctor, {"--json", "--bundle", archive.string()});
  EXPECT_NE(run.err.find("Support bundle written: " + archive.string()), std::string::npos)
      << run.err;
  ASSERT_NO_THROW(nlohmann::json::parse(run.out)) << run.out;

  RunOptions tar;
  tar.args = {"-tzf", archive.string()};
  RunOutcome listed = testing_support::RunProgram("/usr/bin/tar", tar);
  ASSERT_EQ(listed.exit_status, 0) << listed.err;
  for (const char* name :
       {"zorvekagent-doctor/MANIFEST.txt\n", "zorvekagent-doctor/doctor.json\n",
        "zorvekagent-doctor/data/agent.csr\n", "zorvekagent-doctor/data/agent.pem\n",
        "zorvekagent-doctor/data/agent.ca\n", "zorvekagent-doctor/data/.machine_state\n",
        "zorvekagent-doctor/log/zorvekagent-setup-e2e.log\n",
        "zorvekagent-doctor/program/ZorvekVeverUMLUpdater.xml\n",
        "zorvekagent-doctor/listings/nsclient.txt\n"}) {
    EXPECT_NE(listed.out.find(name), std::string::npos) << name << listed.out;
  }
  EXPECT_EQ(listed.out.find("agent.key"), std::string::npos) << listed.out;
}

TEST_F(DoctorE2eTest, BeforeAnInstallationTheMissingPiecesAreNamed) {
  RunOutcome text = Run(kDoctor, {});
  EXPECT_EQ(text.exit_status, 1) << text.out;
  for (const char* expected :
       {"[ OK ] Enrollment API: HTTP status: ", "[FAIL] Machine state: cannot read the state file",
        "[FAIL] Update task: missing task: \\ZorvekVeverUMLUpdater is not registered",
        "[FAIL] Updater: missing: C:/Program Files/ZorvekAgent/zorvekagent-updater.exe",
        "[SKIP] Key, request and certificate belong together: not compared"}) {
    EXPECT_NE(text.out.find(expected), std::string::npos) << expected << "\n" << text.out;
  }
}

TEST_F(DoctorE2eTest, MalformedCommandLineExitsWithTwo) {
  RunOutcome run = Run(kDoctor, {"--bogus"});
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_TRUE(run.out.empty()) << run.out;
  EXPECT_TRUE(run.err.starts_with("unknown option: --bogus\nUsage: zorvekagent-doctor-e2e "))
      << run.err;
  RunOutcome help = Run(kDoctor, {"-h"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: ")) << help.out;
}

}  // namespace
