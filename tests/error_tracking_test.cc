// Error tracking as start-up sets it up: what reaches a real ingest on loopback for the
// entries of the agent log, and what the log shows when reporting is off or fails.
#include "libs/error_tracking.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "capture_writer.h"
#include "https_server.h"
#include "libs/agent_log.h"
#include "test_machine.h"
#include "tools/refservices/ingest.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::CaptureWriter;

// 32 lower-case hex digits, the form the DSN's public key must have.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
// The same state goes with each Log call in these tests.
const libs::AgentState kState{"", false, "PC-01", "quality"};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct ErrorTrackingTest : ::testing::Test {
  // The record path is set before any test body runs, so a test can change other ingest_options
  // and still record to this file.
  void SetUp() override { ingest_options.record_path = (dir.path() / "events.jsonl").string(); }
  // The reference ingest on loopback, as configured by ingest_options.
  void StartIngest() {
    // MountIngest reads ingest_options now, so changes such as delay_ms must come before this
    // call.
    refservices::MountIngest(server.server(), ingest_options);
    server.Start();
  }
  std::string Dsn() const {
    // Uses the port picked by Start, so StartIngest must run first.
    return std::string("https://") + kKey + "@localhost:" + std::to_string(server.port()) + "/42";
  }
  // A fresh agent log with its own console and standard error.
  void StartLog() {
    // New writers each time, so console and diagnostics hold only what the newest log wrote.
    console = std::make_shared<CaptureWriter>();
    diagnostics = std::make_shared<CaptureWriter>();
    libs::AgentLogSetup setup;
    setup.console = console;
    setup.diagnostics = diagnostics;
    auto started = libs::initAgentLogWith("zorvekagent-setup", setup);
    ASSERT_TRUE(started) << started.error().text;
  }
  zorvek::Status StartTracking(std::string_view environment = "QUALITY",
                               std::chrono::nanoseconds timeout = 3s) {
    dsn = Dsn();
    // The options are the DSN, the environment and the per-report wait limit.
    return libs::StartErrorTracking({dsn, environment, timeout});
  }
  std::vector<json> Reports() const {
    std::vector<json> out;
    for (const auto& line : Lines(ReadRecord())) out.push_back(json::parse(line));
    return out;
  }
  std::string ReadRecord() const {
    // A missing record file reads as empty text, so Reports() returns no reports.
    std::ifstream in(ingest_options.record_path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  testing_support::TestMachine machine;
  testing_support::TempDir dir;
  refservices::IngestOptions ingest_options;
  testing_support::HttpsServer server;
  std::shared_ptr<CaptureWriter> console = std::make_shared<CaptureWriter>();
  std::shared_ptr<CaptureWriter> diagnostics = std::make_shared<CaptureWriter>();
  std::string dsn;
};

TEST_F(ErrorTrackingTest, FirstRunReportsEachErrorEntryOnceWithTheRunTags) {
  StartIngest();
  StartLog();
  ASSERT_TRUE(StartTracking());

  // Level 4 is written but not reported; level 2 is reported.
  libs::Log(4, "Checking connectivity requirements...", "zorvekagent-core", kState);
  libs::Log(2, "enrollment <refused> & stopped", "zorvekagent-core", kState);
  // Level 0 writes and reports the entry, then raises SafetyPanic.
  EXPECT_THROW(libs::Log(0, "fatal step", "zorvekagent-core", kState), libs::SafetyPanic);
  // The panic's report is acknowledged before Log raises it.
  auto reports = Reports();
  // Two reports: the error entry and the panic, not the info entry.
  ASSERT_EQ(reports.size(), 2u) << ReadRecord();

  // Four tags; the execution UUID comes from the library, so it matches this process's run.
  const json tags = {{"environment", "QUALITY"},
                     {"agent_version", "1.15.6-quality.1"},
                     {"execution_uuid", libs::ExecutionUuid()},
                     {"os", "windows"}};
  EXPECT_EQ(reports[0]["level"], "error");
  EXPECT_EQ(reports[0]["message"], "enrollment <refused> & stopped");
  EXPECT_EQ(reports[0]["tags"], tags);
  // Log writes a level-0 entry at error level, so that is what the hook sees.
  EXPECT_EQ(reports[1]["level"], "error");
  EXPECT_EQ(reports[1]["message"], "fatal step");
  EXPECT_EQ(reports[1]["tags"], tags);

  // The entry's five fields as extra data, values as the log line has them.
  auto lines = Lines(console->text());
  // All three entries reach the console, the info entry included.
  ASSERT_EQ(lines.size(), 3u) << console->text();
  // lines[1] is the level-2 entry, the one reports[0] was made from.
  json line = json::parse(lines[1]);
  json extra = reports[0]["extra"];
  EXPECT_EQ(extra.size(), 5u) << extra;
  for (const char* key :
       {"agent_module", "agent_state", "agent_version", "execution_start", "execution_uuid"}) {
    EXPECT_EQ(extra[key], line[key]) << key;
  }
  json panic_line = json::parse(lines[2]);
  EXPECT_EQ(panic_line["level"], "error");
  EXPECT_EQ(panic_line["msg"], "fatal step");
  // Nothing on diagnostics: each send was acknowledged.
  EXPECT_EQ(diagnostics->text(), "");
}

TEST_F(ErrorTrackingTest, LocalSwitchesReportingOffAndOtherSpellingsDoNot) {
  StartIngest();
  StartLog();
  // Only the exact string LOCAL disables reporting; the notice is then the log's only line.
  ASSERT_TRUE(StartTracking("LOCAL"));
  auto lines = Lines(console->text());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(
          R"(\{"level":"info","msg":"Sentry disabled","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\})")))
      << lines[0];
  libs::Log(2, "not reported", "zorvekagent-core", kState);
  EXPECT_TRUE(Reports().empty());

  // Lower-case, mixed case, a trailing space and the empty string all keep reporting on; each
  // round restarts the log so the search for the notice covers only that round.
  for (const char* environment : {"local", "Local", "LOCAL ", ""}) {
    StartLog();
    ASSERT_TRUE(StartTracking(environment)) << environment;
    EXPECT_EQ(console->text().find("Sentry disabled"), std::string::npos) << environment;
    libs::Log(2, std::string("reported in ") + environment, "zorvekagent-core", kState);
  }
  auto reports = Reports();
  // One report per spelling, in loop order, so index 1 is "Local", and the environment tag keeps
  // the spelling as given.
  ASSERT_EQ(reports.size(), 4u) << ReadRecord();
  EXPECT_EQ(reports[1]["message"], "reported in Local");
  EXPECT_EQ(reports[1]["tags"]["environment"], "Local");
}

TEST_F(ErrorTrackingTest, AMalformedDsnIsOneFatalEntryAndAnError) {
  StartLog();
  // The key part, not-a-key, fails the 32-digit rule, so no ingest is needed.
  auto started = libs::StartErrorTracking({"https://not-a-key@localhost/42", "QUALITY", 1s});
  ASSERT_FALSE(started);
  const std::string text =
      "Sentry client initialization failed: DSN not accepted: public key must be 32 lower-case "
      "hexadecimal digits";
  EXPECT_EQ(started.error().text, text);
  auto lines = Lines(console->text());
  ASSERT_EQ(lines.size(), 1u);
  json line = json::parse(lines[0]);
  EXPECT_EQ(line["level"], "fatal");
  EXPECT_EQ(line["msg"], text);
  // Three fields only: no agent fields on a start-up entry.
  EXPECT_EQ(line.size(), 3u);
}

TEST_F(ErrorTrackingTest, ASilentServiceCostsAtMostTheLimitPerEntry) {
  // The ingest waits 1500 ms before answering, far past the 200 ms limit.
  ingest_options.delay_ms = 1500;
  StartIngest();
  StartLog();
  ASSERT_TRUE(StartTracking("QUALITY", 200ms));
  auto start = std::chrono::steady_clock::now();
  libs::Log(2, "first", "zorvekagent-core", kState);
  auto waited = std::chrono::steady_clock::now() - start;
  // Between 200 ms and 1 s: the wait is cut at the limit rather than lasting the server's delay.
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 1s);
  EXPECT_EQ(diagnostics->text(), "Failed to fire hook: no response from sentry server in 200ms\n");
  auto lines = Lines(console->text());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::parse(lines[0])["msg"], "first") << "the entry is still written";
}

TEST_F(ErrorTrackingTest, RefusalsAndAnUnreachableServiceAreReportedOnStandardError) {
  // Each status gets its own server, destroyed at the end of the iteration, and a fresh log so
  // diagnostics holds only that round's message.
  for (int status : {429, 500}) {
    testing_support::HttpsServer refusing;
    refservices::IngestOptions options;
    options.status = status;
    refservices::MountIngest(refusing.server(), options);
    refusing.Start();
    StartLog();
    std::string refusing_dsn =
        std::string("https://") + kKey + "@localhost:" + std::to_string(refusing.port()) + "/42";
    ASSERT_TRUE(libs::StartErrorTracking({refusing_dsn, "QUALITY", 3s}));
    libs::Log(2, "refused", "zorvekagent-core", kState);
    EXPECT_EQ(diagnostics->text(),
              "Failed to fire hook: sending error report: the server answered with status " +
                  std::to_string(status) + "\n");
    EXPECT_EQ(Lines(console->text()).size(), 1u);
  }

  // A port just used by a server that is destroyed at the end of the block, so nothing listens
  // there when the send is made.
  int closed_port;
  {
    testing_support::HttpsServer gone;
    gone.Start();
    closed_port = gone.port();
  }
  StartLog();
  std::string unreachable =
      std::string("https://") + kKey + "@localhost:" + std::to_string(closed_port) + "/42";
  ASSERT_TRUE(libs::StartErrorTracking({unreachable, "QUALITY", 3s}));
  // The panic is still raised after its report fails to send.
  EXPECT_THROW(libs::Log(0, "unreachable", "zorvekagent-core", kState), libs::SafetyPanic);
  EXPECT_EQ(diagnostics->text().rfind("Failed to fire hook: sending error report: ", 0), 0u)
      << diagnostics->text();
  // One hook error and one console line for the single entry.
  EXPECT_EQ(Lines(diagnostics->text()).size(), 1u);
  EXPECT_EQ(Lines(console->text()).size(), 1u);
}

TEST_F(ErrorTrackingTest, OnlyPanicFatalAndErrorAreReported) {
  StartIngest();
  StartLog();
  ASSERT_TRUE(StartTracking());
  libs::Log(3, "warning", "zorvekagent-core", kState);
  libs::Log(4, "info", "zorvekagent-core", kState);
  // LogPlain entries carry no agent fields, so a reported one has empty extra data.
  libs::LogPlain(libs::Level::kInfo, "plain info");
  libs::LogPlain(libs::Level::kFatal, "plain fatal");
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u) << ReadRecord();
  EXPECT_EQ(reports[0]["message"], "plain fatal");
  // A LogPlain fatal entry is reported as fatal, unlike a level-0 Log entry, which is written at
  // error level.
  EXPECT_EQ(reports[0]["level"], "fatal");
  EXPECT_EQ(reports[0]["extra"], json::object());
}

}  // namespace
