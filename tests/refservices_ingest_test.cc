// The reference ingest as the installer's own client meets it.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "https_server.h"
#include "libs/sentry_client.h"
#include "test_machine.h"
#include "tools/refservices/ingest.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// DSN key the ingest accepts; IngestOptionsFrom falls back to this same value when given nothing
// usable.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// One JSON value per line; a malformed line makes json::parse throw, and a missing file gives an
// empty list.
std::vector<json> ReadRecord(const std::filesystem::path& path) {
  std::vector<json> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

// Options come by value so record_path can be forced into the temporary directory; dir and server
// are built before the constructor body runs, so dir.path() and server are ready there.
struct Ingest {
  explicit Ingest(refservices::IngestOptions options = {}) {
    options.record_path = (dir.path() / "events.jsonl").string();
    refservices::MountIngest(server.server(), options);
    server.Start();
  }
  std::string Dsn(std::string_view key = kKey, std::string_view project = "42") const {
    return "https://" + std::string(key) + "@localhost:" + std::to_string(server.port()) + "/" +
           std::string(project);
  }
  std::vector<json> Recorded() const { return ReadRecord(dir.path() / "events.jsonl"); }
  testing_support::TempDir dir;
  testing_support::HttpsServer server;
};

// Makes a fresh client per report and waits on the Send future; a client that can't be made
// returns its error instead, and limit becomes the transfer timeout.
zorvek::Status Report(const std::string& dsn, std::string message,
                      std::chrono::milliseconds limit = 3s) {
  libs::SentryClientOptions options;
  options.dsn = dsn;
  options.tags = {{"os", "windows"}};
  options.transfer_timeout = limit;
  auto client = libs::SentryClient::Make(options);
  if (!client) return std::unexpected(client.error());
  libs::SentryEvent event;
  event.time = std::chrono::system_clock::now();
  event.level = "error";
  event.message = std::move(message);
  event.extra = {{"agent_module", "zorvekagent-core"}};
  return (*client)->Send(std::move(event)).get();
}

TEST(IngestTest, RecordsEachAcceptedEventAsOneLine) {
  Ingest ingest;
  ASSERT_TRUE(Report(ingest.Dsn(), "first"));
  ASSERT_TRUE(Report(ingest.Dsn(), "second <&>"));
  auto lines = ingest.Recorded();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["message"], "first");
  EXPECT_EQ(lines[1]["message"], "second <&>");
  EXPECT_EQ(lines[1]["level"], "error");
  EXPECT_EQ(lines[1]["tags"], json({{"os", "windows"}}));
  EXPECT_EQ(lines[1]["extra"], json({{"agent_module", "zorvekagent-core"}}));
  // A 32-character event id generated by the client.
  EXPECT_EQ(lines[1]["event_id"].get<std::string>().size(), 32u);
}

// A wrong project is answered 404, a wrong key 403; the client puts the status into its error
// text.
TEST(IngestTest, RefusesOtherProjectsAndKeys) {
  Ingest ingest;
  struct Case {
    std::string dsn;
    int status;
  } cases[] = {
      {ingest.Dsn(kKey, "43"), 404},
      {ingest.Dsn("ffffffffffffffffffffffffffffffff"), 403},
  };
  for (const auto& c : cases) {
    auto sent = Report(c.dsn, "x");
    ASSERT_FALSE(sent) << c.dsn;
    EXPECT_EQ(sent.error().text,
              "sending error report: the server answered with status " + std::to_string(c.status));
  }
  EXPECT_TRUE(ingest.Recorded().empty());
}

TEST(IngestTest, KeyInTheQueryAndEnvelopesWithoutLengths) {
  Ingest ingest;
  httplib::Client client("https://localhost:" + std::to_string(ingest.server.port()));
  client.set_ca_cert_path(testing_support::GetTestPki().ca_file);
  // Envelope of a header line, an attachment item of length 3 whose payload "abc" is skipped, then
  // an event item without a length whose payload runs to the newline; only the event is recorded.
  std::string body =
      "{}\n{\"type\":\"attachment\",\"length\":3}\nabc\n{\"type\":\"event\"}\n"
      "{\"event_id\":\"e1\",\"level\":\"error\",\"message\":\"plain\"}\n";
  auto res = client.Post(std::string("/api/42/envelope/?sentry_key=") + kKey, body,
                         "application/x-sentry-envelope");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Same body without a key in the query or a DSN is answered 401.
  auto missing = client.Post("/api/42/envelope/", body, "application/x-sentry-envelope");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 401);
  // A declared length of 99 runs past the body's end, so the request is answered 400 and nothing
  // is recorded.
  auto broken =
      client.Post(std::string("/api/42/envelope/?sentry_key=") + kKey,
                  "{}\n{\"type\":\"event\",\"length\":99}\n{}", "application/x-sentry-envelope");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 400);
  auto lines = ingest.Recorded();
  ASSERT_EQ(lines.size(), 1u);
  // The recorded line is the event payload exactly as sent.
  EXPECT_EQ(lines[0], json({{"event_id", "e1"}, {"level", "error"}, {"message", "plain"}}));
}

TEST(IngestTest, AnswersWithTheConfiguredStatusOrLate) {
  for (int status : {429, 500}) {
    refservices::IngestOptions options;
    options.status = status;
    Ingest ingest(options);
    auto sent = Report(ingest.Dsn(), "x");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text,
              "sending error report: the server answered with status " + std::to_string(status));
    EXPECT_TRUE(ingest.Recorded().empty()) << "a refused event is not recorded";
  }
  refservices::IngestOptions options;
  // 400 ms stays well under Report's default 3 s timeout, so the late answer is still a success.
  options.delay_ms = 400;
  Ingest ingest(options);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Report(ingest.Dsn(), "late"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_EQ(ingest.Recorded().size(), 1u);
}

TEST(IngestTest, OptionsFromTheCommandLine) {
  refservices::Options given;
  given.values = {{"ingest-project", {"7"}},         {"ingest-key", {"abc"}},
                  {"ingest-record", {"/tmp/r"}},     {"ingest-delay-ms", {"250"}},
                  {"ingest-status", {"500", "429"}}, {"enroll-port", {"1"}}};
  auto o = refservices::IngestOptionsFrom(given);
  EXPECT_EQ(o.project, "7");
  EXPECT_EQ(o.key, "abc");
  EXPECT_EQ(o.record_path, "/tmp/r");
  EXPECT_EQ(o.delay_ms, 250);
  EXPECT_EQ(o.status, 429) << "the last value counts";

  refservices::Options bad;
  // Unusable values don't fail the parse; each falls back to its default: project "42", the
  // default key, an empty record path, no delay and status 200.
  bad.values = {{"ingest-project", {"x"}}, {"ingest-delay-ms", {"-1"}}, {"ingest-status", {"99"}}};
  o = refservices::IngestOptionsFrom(bad);
  EXPECT_EQ(o.project, "42");
  EXPECT_EQ(o.key, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(o.record_path, "");
  EXPECT_EQ(o.delay_ms, 0);
  EXPECT_EQ(o.status, 200);
}

}  // namespace
