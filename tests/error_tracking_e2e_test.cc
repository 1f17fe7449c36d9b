// Error reports and module sinks of the built installer, as a process: what reaches the
// reference ingest on the build's own DSN port, and what the LOCAL and refused-DSN builds do.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "https_server.h"
#include "run_program.h"
#include "test_machine.h"
#include "tools/devca/dev_ca.h"
#include "tools/refservices/ingest.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::HttpsServer;
using testing_support::RunOptions;
using testing_support::RunOutcome;
using testing_support::RunProgram;
using testing_support::TestMachine;

// Installer builds and the refservices program are found relative to this directory; each test
// appends a build name such as zorvekagent-setup-e2e.
const std::string kBin = ZORVEK_BINARY_DIR "/tests/";
// The entry a run without a campaign OTP fails with; both the report's message and the log line
// are matched against it.
const std::string kOtpError = "Error acquiring campaign OTP: EOF";
// 64 hex digits written as MachineID into the machine state; the enrolled-machine test expects
// them back unchanged as the machine_id tag.
const std::string kId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// kModuleFiles names one log file inside each of these directories, in the same order;
// ExpectModuleDirectoriesOnly requires every directory to exist and none of those files to.
const char* const kModuleDirs[] = {"Tarnex-Agent", "nsclient", "pmd", "Tarnex-Sysmon", "winrm"};
const char* const kModuleFiles[] = {"Tarnex-Agent/Tarnex_Agent.txt", "nsclient/nsclient.log",
                                    "pmd/pmd.log", "Tarnex-Sysmon/system-monitor.log",
                                    "winrm/winrm.log"};

// getline splits on '\n', so a trailing newline adds no empty last element and empty text gives an
// empty vector.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The enrollment API and the distribution site answer their reachability probes, so a run
// gets past the connectivity check at once; the ingest listens on the build's DSN port.
class ErrorTrackingE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both servers answer GET / with "ok" before they start, so the installer's reachability
    // probes succeed on the first try; the ports are fixed at build time, which is how the
    // installer finds them without arguments.
    for (HttpsServer* s : {&enroll_, &dist_}) {
      s->server().Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("ok", "text/plain");
      });
    }
    enroll_.StartOnPort(ZORVEK_E2E_ENROLL_PORT);
    dist_.StartOnPort(ZORVEK_E2E_DIST_PORT);
  }
  // The record path is forced to the fixture's file whatever the caller passed; a test that never
  // calls this leaves the DSN port closed, which is how the unreachable-service case is produced.
  void StartIngest(refservices::IngestOptions options = {}) {
    options.record_path = record_;
    refservices::MountIngest(ingest_.server(), options);
    ingest_.StartOnPort(ZORVEK_E2E_INGEST_PORT);
  }
  // Only the arguments are set; the environment stays at RunProgram's defaults.
  RunOutcome Run(const std::string& installer, std::vector<std::string> args) {
    RunOptions options;
    options.args = std::move(args);
    return RunProgram(kBin + installer, options);
  }
  // One JSON object per line of the ingest's record; if nothing was ever received the file does
  // not exist and the result is empty, while a line that is not JSON makes json::parse throw.
  std::vector<json> Reports() const {
    std::ifstream in(record_);
    std::vector<json> out;
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::string LogFile(const std::string& installer) const {
    // Each installer build writes its own log, named after the build, under the machine's
    // ProgramData log directory.
    return machine_.ReadFile("C:/ProgramData/ZorvekAgent/log/" + installer + ".log");
  }
  // Start-up got past the module sinks, but no module has written its log yet.
  void ExpectModuleDirectoriesOnly() const {
    for (const char* dir : kModuleDirs) {
      EXPECT_TRUE(fs::is_directory(machine_.Host(std::string("C:/ProgramData/ZorvekAgent/") + dir)))
          << dir;
    }
    for (const char* file : kModuleFiles) {
      EXPECT_FALSE(machine_.Exists(std::string("C:/ProgramData/ZorvekAgent/") + file)) << file;
    }
  }

  TestMachine machine_;
  testing_support::TempDir dir_;
  // Depends on dir_ being declared above: members initialize in declaration order, so moving this
  // above dir_ would read a TempDir not yet constructed.
  std::string record_ = (dir_.path() / "events.jsonl").string();
  HttpsServer enroll_, dist_, ingest_;
};

TEST_F(ErrorTrackingE2eTest, AFirstRunReportsItsFatalEntryOnceWithTheRunTags) {
  StartIngest();
  RunOutcome r = Run("zorvekagent-setup-e2e", {"-uninteractive"});
  EXPECT_EQ(r.exit_status, 1);
  // An empty standard error shows the report was delivered, since a failed send prints a hook
  // error there.
  EXPECT_EQ(r.err, "");
  auto reports = Reports();
  // On failure the run's stdout is printed, so the logged entries can be compared with what
  // arrived.
  ASSERT_EQ(reports.size(), 1u) << r.out;
  const json& report = reports[0];
  EXPECT_EQ(report["level"], "error");
  EXPECT_EQ(report["message"], kOtpError);

  // The same entry as the log line, its fields as extra data.
  std::string line;
  // Keeps the last log line containing the message; that line's fields are what the report's extra
  // data must equal.
  for (const auto& l : Lines(LogFile("zorvekagent-setup-e2e"))) {
    if (l.find(kOtpError) != std::string::npos) line = l;
  }
  ASSERT_FALSE(line.empty());
  json entry = json::parse(line);
  // Exactly the five agent fields checked below, nothing more from the entry.
  EXPECT_EQ(report["extra"].size(), 5u);
  for (const char* key :
       {"agent_module", "agent_state", "agent_version", "execution_start", "execution_uuid"}) {
    EXPECT_EQ(report["extra"][key], entry[key]) << key;
  }
  // Environment and version are fixed by the build; the execution UUID differs per run, so it is
  // taken from the log line rather than written out.
  EXPECT_EQ(report["tags"], json({{"environment", "QUALITY"},
                                  {"agent_version", "1.15.6-quality.1"},
                                  {"execution_uuid", entry["execution_uuid"]},
                                  {"os", "windows"}}));
  ExpectModuleDirectoriesOnly();
}

TEST_F(ErrorTrackingE2eTest, AnEnrolledMachineAddsItsIdentifiers) {
  auto ca = devca::MakeCa("Zorvek Test Issuing CA");
  ASSERT_TRUE(ca);
  // The name given to this certificate is what the report must carry as its orvanta_id tag.
  auto cert = devca::MakeServerCert(*ca, "orvanta-7f3c", {});
  ASSERT_TRUE(cert);
  machine_.WriteFile("C:/ProgramData/ZorvekAgent/agent.pem", cert->cert_pem);
  machine_.WriteFile("C:/ProgramData/ZorvekAgent/.machine_state",
                     "{\"MachineID\":\"" + kId +
                         "\",\"Enabled\":true,\"Name\":\"PC-01\",\"UpdateChannel\":\"quality\"}");
  StartIngest();
  RunOutcome r = Run("zorvekagent-setup-e2e", {"-uninteractive"});
  EXPECT_EQ(r.exit_status, 1);
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u) << r.out;
  EXPECT_EQ(reports[0]["message"], kOtpError);
  EXPECT_EQ(reports[0]["tags"]["orvanta_id"], "orvanta-7f3c");
  EXPECT_EQ(reports[0]["tags"]["machine_id"], kId);
  // Six tags: the four of a first run plus orvanta_id and machine_id.
  EXPECT_EQ(reports[0]["tags"].size(), 6u);

  // A state without identifier still tags machine_id, empty.
  machine_.WriteFile("C:/ProgramData/ZorvekAgent/.machine_state",
                     "{\"MachineID\":\"\",\"Enabled\":false,\"Name\":\"\",\"UpdateChannel\":\"\"}");
  // The second run appends to the same record file, so its report is at index 1.
  r = Run("zorvekagent-setup-e2e", {"-uninteractive"});
  reports = Reports();
  ASSERT_EQ(reports.size(), 2u) << r.out;
  EXPECT_EQ(reports[1]["tags"]["machine_id"], "");
}

TEST_F(ErrorTrackingE2eTest, AnUnreachableServiceDelaysNothingAndTheEntryIsStillWritten) {
  // No StartIngest here, so nothing listens on the DSN port and every send fails; the run must
  // still exit 1 and write the entry to stdout and the log.
  RunOutcome r = Run("zorvekagent-setup-e2e", {"-uninteractive"});
  EXPECT_EQ(r.exit_status, 1);
  // rfind at position 0 is a prefix test: the text after the prefix comes from the connection
  // error and is not fixed.
  EXPECT_EQ(r.err.rfind("Failed to fire hook: sending error report: ", 0), 0u) << r.err;
  // A single line: the one failing entry yields one hook error and nothing else.
  EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
  EXPECT_NE(r.out.find(kOtpError), std::string::npos);
  EXPECT_NE(LogFile("zorvekagent-setup-e2e").find(kOtpError), std::string::npos);
}

TEST_F(ErrorTrackingE2eTest, ARefusingServiceIsNamedOnStandardError) {
  refservices::IngestOptions options;
  // The ingest answers every report with 429, so nothing is recorded and the status reaches the
  // stderr message.
  options.status = 429;
  StartIngest(options);
  RunOutcome r = Run("zorvekagent-setup-e2e", {"-uninteractive"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err,
            "Failed to fire hook: sending error report: the server answered with status 429\n");
  EXPECT_NE(r.out.find(kOtpError), std::string::npos);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(ErrorTrackingE2eTest, TheLocalBuildSaysSoOnceAndNeverReports) {
  StartIngest();
  RunOutcome r = Run("zorvekagent-setup-local", {"-uninteractive"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "");
  auto lines = Lines(r.out);
  ASSERT_FALSE(lines.empty());
  // The notice is the very first stdout line, with a 20-character UTC timestamp made of digits,
  // '-', 'T', ':' and 'Z'.
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\{"level":"info","msg":"Sentry disabled","time":"[0-9T:Z-]{20}"\})")))
      << lines[0];
  // Searching from the end of the first line proves the notice appears only once.
  EXPECT_EQ(r.out.find("Sentry disabled", lines[0].size()), std::string::npos);
  EXPECT_NE(r.out.find(kOtpError), std::string::npos);
  EXPECT_TRUE(Reports().empty());
  // The log file starts with the same line, so the notice goes to both sinks.
  EXPECT_EQ(Lines(LogFile("zorvekagent-setup-local")).at(0), lines[0]);
  ExpectModuleDirectoriesOnly();
}

TEST_F(ErrorTrackingE2eTest, ARefusedDsnEndsStartUpWithOneFatalEntry) {
  // -version is passed, yet only one line appears: start-up stops at the refused DSN before the
  // driver sees any argument.
  RunOutcome r = Run("zorvekagent-setup-baddsn", {"-uninteractive", "-version"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "");
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 1u) << "the driver never runs: " << r.out;
  json entry = json::parse(lines[0]);
  // Only three fields, so the entry carries none of the agent fields a driver entry has.
  EXPECT_EQ(entry.size(), 3u);
  EXPECT_EQ(entry["level"], "fatal");
  EXPECT_EQ(entry["msg"],
            "Sentry client initialization failed: DSN not accepted: public key must be 32 "
            "lower-case hexadecimal digits");
  // The log holds exactly what stdout got, so the log was already open when error tracking failed.
  EXPECT_EQ(LogFile("zorvekagent-setup-baddsn"), r.out);
  // The module sinks come after error tracking: they never started.
  EXPECT_FALSE(machine_.Exists("C:/ProgramData/ZorvekAgent/pmd"));
}

TEST_F(ErrorTrackingE2eTest, APlainFileWhereAModuleDirectoryBelongsEndsStartUpWithTwo) {
  // A plain file takes the place of the fourth module directory in kModuleDirs order.
  machine_.WriteFile("C:/ProgramData/ZorvekAgent/Tarnex-Sysmon", "not a directory");
  RunOutcome r = Run("zorvekagent-setup-e2e", {"-uninteractive", "-version"});
  // Exit 2 with nothing on stdout distinguishes this refusal from the fatal entries that exit 1.
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.out, "") << "the driver never runs";
  EXPECT_EQ(r.err,
            "Refusing the directory C:/ProgramData/ZorvekAgent/Tarnex-Sysmon: it is not a "
            "directory; remove it and run again\n");
  // pmd, earlier in the order, was created and winrm, later, was not: directories are made in
  // sequence and creation stops at the first refusal.
  EXPECT_TRUE(fs::is_directory(machine_.Host("C:/ProgramData/ZorvekAgent/pmd")));
  EXPECT_FALSE(machine_.Exists("C:/ProgramData/ZorvekAgent/winrm"));
}

// The reference services as their own process on the test build's ports, stopped (with
// anything it started) when the test ends.
class RefServicesProcess {
 public:
  // Starts the reference services in a child process; WaitReady must succeed before the ports are
  // used.
  RefServicesProcess(const fs::path& dir, std::vector<std::string> extra) {
    ca_file_ = (dir / "ref-ca.pem").string();
    ready_file_ = (dir / "ref.ready").string();
    std::string log = (dir / "refservices.log").string();
    std::vector<std::string> args = {kBin + "../tools/refservices/zorvek-refservices",
                                     "--ca-file=" + ca_file_, "--ready-file=" + ready_file_};
    // Extra flags go after the fixed CA and ready-file flags.
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // execv takes mutable char pointers, so these point into args, which lives until the
    // constructor returns, after the child has already called execv.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    // The child becomes its own process-group leader so the destructor can kill it together with
    // anything it starts; stderr goes to the log file, and 126 or 127 mark a failed redirect or
    // exec.
    if (pid_ == 0) {
      ::setpgid(0, 0);
      if (FILE* f = std::freopen(log.c_str(), "w", stderr); f == nullptr) ::_exit(126);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // Setting the group from the parent too closes the gap where the destructor's kill(-pid) could
    // run before the child's own setpgid.
    if (pid_ > 0) ::setpgid(pid_, pid_);
  }
  // A negative pid sends SIGKILL to the whole process group; waitpid then reaps the leader.
  ~RefServicesProcess() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Waits for the ready file the program writes once every service listens.
  bool WaitReady() const {
    // At most 1500 polls 20 ms apart, about 30 seconds; WNOHANG returns 0 while the child runs, so
    // any other result means it exited or cannot be waited on, and waiting ends early.
    for (int i = 0; i < 1500; ++i) {
      if (fs::exists(ready_file_)) return true;
      if (pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) != 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  const std::string& ca_file() const { return ca_file_; }

 private:
  // Stays -1 when fork fails, which makes both WaitReady and the destructor do nothing.
  pid_t pid_ = -1;
  std::string ca_file_, ready_file_;
};

// A whole installation against the reference services that fails (the campaign OTP is not
// one the enrollment service accepts, if the run gets that far): exactly one report per
// error entry of the run reaches the reference ingest, with the same message.
TEST(ErrorTrackingRefServicesE2eTest, OneReportPerErrorEntryOfAFailingInstallation) {
  TestMachine machine;
  testing_support::TempDir dir;
  const std::string record = (dir.path() / "reports.jsonl").string();
  // The enrollment service accepts only RIGHT-OTP, so the run's WRONG-OTP fails if it gets that
  // far.
  RefServicesProcess services(dir.path(), {"--enroll-otp=RIGHT-OTP", "--ingest-record=" + record});
  ASSERT_TRUE(services.WaitReady());

  RunOptions options;
  options.args = {"-uninteractive", "-otp", "WRONG-OTP"};
  // SSL_CERT_FILE makes TLS trust the services' CA; the standin-bin directory is put first on PATH
  // so its tools are found before the host's.
  options.env = {{"SSL_CERT_FILE", services.ca_file()},
                 {"PATH", std::string(ZORVEK_BINARY_DIR "/standin-bin:") + std::getenv("PATH")}};
  RunOutcome r = RunProgram(kBin + "zorvekagent-setup-e2e", options);
  EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "");

  std::vector<json> errors;
  for (const auto& line : Lines(r.out)) {
    // Lines that are not JSON entries are skipped.
    if (!line.starts_with("{")) continue;
    json entry = json::parse(line);
    if (entry["level"] == "error") errors.push_back(entry);
  }
  ASSERT_FALSE(errors.empty()) << r.out;
  std::ifstream in(record);
  std::vector<json> reports;
  for (std::string line; std::getline(in, line);) reports.push_back(json::parse(line));
  // Reports and error entries are paired by index, so their order must match as well as their
  // count.
  ASSERT_EQ(reports.size(), errors.size()) << r.out;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    EXPECT_EQ(reports[i]["message"], errors[i]["msg"]);
    EXPECT_EQ(reports[i]["level"], "error");
    EXPECT_EQ(reports[i]["extra"]["agent_state"], errors[i]["agent_state"]);
    EXPECT_EQ(reports[i]["tags"]["execution_uuid"], errors[i]["execution_uuid"]);
  }
  EXPECT_EQ(r.out.find("WRONG-OTP"), std::string::npos) << "the OTP is never logged";
  std::ifstream all(record);
  // The whole record is read as one string so the OTP is searched across every report, not just
  // the compared fields.
  std::string recorded((std::istreambuf_iterator<char>(all)), {});
  EXPECT_EQ(recorded.find("WRONG-OTP"), std::string::npos) << "nor reported";
}

}  // namespace
