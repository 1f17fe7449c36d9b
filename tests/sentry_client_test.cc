#include "libs/sentry_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "https_server.h"
#include "libs/sentry_hook.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::HttpsServer;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

struct Received {
  std::string path, auth, content_type, body;
};

// A loopback service that records what it receives and answers as told. Requests can be
// held back until Release(), to play a service that does not answer.
class FakeService {
 public:
  explicit FakeService(int status = 200) : status_(status) {
    server_.server().Post(
        R"(/api/(\d+)/envelope/)", [this](const httplib::Request& req, httplib::Response& res) {
          int now = ++in_flight_;
          max_in_flight_ = std::max(max_in_flight_.load(), now);
          {
            std::unique_lock lock(mutex_);
            received_.push_back({req.path, req.get_header_value("X-Sentry-Auth"),
                                 req.get_header_value("Content-Type"), req.body});
            changed_.notify_all();
            changed_.wait(lock, [&] { return !hold_; });
          }
          std::this_thread::sleep_for(5ms);  // widen the window for overlapping requests
          --in_flight_;
          res.status = status_;
          res.set_content("{}", "application/json");
        });
    server_.Start();
  }
  ~FakeService() { Release(); }

  void Hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }
  bool WaitForCount(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return received_.size() >= n; });
  }
  std::vector<Received> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  int max_in_flight() const { return max_in_flight_; }
  std::string Dsn(std::string_view project = "42") const {
    return std::string("https://") + kKey + "@localhost:" + std::to_string(server_.port()) + "/" +
           std::string(project);
  }

 private:
  int status_;
  HttpsServer server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> received_;
  bool hold_ = false;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
};

struct Envelope {
  json header, item, event;
  std::size_t event_bytes = 0;
};

Envelope ParseEnvelope(const std::string& body) {
  Envelope e;
  std::size_t first = body.find('\n');
  std::size_t second = body.find('\n', first + 1);
  e.header = json::parse(body.substr(0, first));
  e.item = json::parse(body.substr(first + 1, second - first - 1));
  std::string rest = body.substr(second + 1);
  if (!rest.empty() && rest.back() == '\n') rest.pop_back();
  e.event_bytes = rest.size();
  e.event = json::parse(rest);
  return e;
}

libs::SentryClientOptions Options(const std::string& dsn) {
  libs::SentryClientOptions o;
  o.dsn = dsn;
  o.tags = {{"environment", "QUALITY"}, {"os", "windows"}};
  o.connect_timeout = 2s;
  o.transfer_timeout = 3s;
  return o;
}

libs::SentryEvent Event(std::string message, std::string level = "error") {
  libs::SentryEvent e;
  e.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1687857193123));
  e.level = std::move(level);
  e.message = std::move(message);
  e.extra = {{"agent_module", "zorvekagent-core"},
             {"agent_state", {{"MachineID", "abc"}, {"Enabled", false}}}};
  return e;
}

TEST(SentryClientTest, PostsOneEnvelopePerEventToTheProjectEndpoint) {
  FakeService service;
  auto client = libs::SentryClient::Make(Options(service.Dsn()));
  ASSERT_TRUE(client) << client.error().text;
  auto outcome = (*client)->Send(Event("enroll <failed> & \"why\""));
  ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
  auto sent = outcome.get();
  ASSERT_TRUE(sent) << sent.error().text;

  auto got = service.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/api/42/envelope/");
  EXPECT_EQ(got[0].content_type, "application/x-sentry-envelope");
  EXPECT_EQ(got[0].auth, std::string("Sentry sentry_version=7, sentry_client=zorvekagent/1.15.6-"
                                     "quality.1, sentry_key=") +
                             kKey);

  Envelope e = ParseEnvelope(got[0].body);
  EXPECT_EQ(e.header["dsn"], service.Dsn());
  EXPECT_TRUE(std::regex_match(e.header["sent_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  EXPECT_EQ(e.item, json({{"type", "event"}, {"length", e.event_bytes}}));
  const std::string id = e.event["event_id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  EXPECT_EQ(e.header["event_id"], id);
  EXPECT_EQ(e.event["timestamp"], "2023-06-27T09:13:13.123Z");
  EXPECT_EQ(e.event["level"], "error");
  EXPECT_EQ(e.event["logentry"]["message"], "enroll <failed> & \"why\"");
  EXPECT_EQ(e.event["platform"], "native");
  EXPECT_EQ(e.event["tags"], json({{"environment", "QUALITY"}, {"os", "windows"}}));
  EXPECT_EQ(e.event["extra"]["agent_state"]["MachineID"], "abc");
  EXPECT_EQ(e.event["extra"]["agent_module"], "zorvekagent-core");
  EXPECT_FALSE(e.event.contains("environment")) << "no environment unless configured";
  EXPECT_FALSE(e.event.contains("release"));
}

TEST(SentryClientTest, EventIdsDifferAndInvalidUtf8DoesNotStopAReport) {
  FakeService service;
  auto client = libs::SentryClient::Make(Options(service.Dsn()));
  ASSERT_TRUE(client);
  auto a = (*client)->Send(Event("bad \xff byte"));
  auto b = (*client)->Send(Event("second"));
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  auto got = service.received();
  ASSERT_EQ(got.size(), 2u);
  Envelope ea = ParseEnvelope(got[0].body), eb = ParseEnvelope(got[1].body);
  EXPECT_EQ(ea.event["logentry"]["message"], "bad \xef\xbf\xbd byte");
  EXPECT_NE(ea.event["event_id"], eb.event["event_id"]);
}

TEST(SentryClientTest, SendsOneAtATimeInTheOrderHandedOver) {
  FakeService service;
  auto client = libs::SentryClient::Make(Options(service.Dsn()));
  ASSERT_TRUE(client);
  std::vector<std::future<zorvek::Status>> outcomes;
  for (int i = 0; i < 6; ++i) outcomes.push_back((*client)->Send(Event("m" + std::to_string(i))));
  for (auto& o : outcomes) ASSERT_TRUE(o.get());
  auto got = service.received();
  ASSERT_EQ(got.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(ParseEnvelope(got[i].body).event["logentry"]["message"], "m" + std::to_string(i));
  }
  EXPECT_EQ(service.max_in_flight(), 1);
}

TEST(SentryClientTest, RefusalsAndTransportErrorsAreTheOutcome) {
  for (int status : {429, 500, 403}) {
    FakeService service(status);
    auto client = libs::SentryClient::Make(Options(service.Dsn()));
    ASSERT_TRUE(client);
    auto sent = (*client)->Send(Event("x")).get();
    ASSERT_FALSE(sent) << status;
    EXPECT_EQ(sent.error().text,
              "sending error report: the server answered with status " + std::to_string(status));
  }
  int closed_port;
  {
    HttpsServer gone;
    gone.Start();
    closed_port = gone.port();
  }
  auto client = libs::SentryClient::Make(Options(
      std::string("https://") + kKey + "@localhost:" + std::to_string(closed_port) + "/42"));
  ASSERT_TRUE(client);
  auto sent = (*client)->Send(Event("x")).get();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text.rfind("sending error report: ", 0), 0u) << sent.error().text;
  EXPECT_NE(sent.error().text.find(std::to_string(closed_port)), std::string::npos)
      << sent.error().text;
}

// The sender is a background thread: nothing that goes wrong in it may end the process. A
// report whose delivery throws fails alone, and the next one is sent as usual.
TEST(SentryClientTest, AThrowingDeliveryFailsThatReportAndTheSenderGoesOn) {
  std::atomic<int> calls{0};
  auto options = Options(std::string("https://") + kKey + "@localhost:1/42");
  options.transport = [&](const std::string& envelope) -> zorvek::Status {
    if (++calls == 1) throw std::runtime_error("disk on fire");
    if (calls == 2) throw 42;
    EXPECT_NE(envelope.find("\"third\""), std::string::npos);
    return {};
  };
  auto client = libs::SentryClient::Make(options);
  ASSERT_TRUE(client);
  auto first = (*client)->Send(Event("first")).get();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text, "sending error report: disk on fire");
  auto second = (*client)->Send(Event("second")).get();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "sending error report: unrecognised exception");
  EXPECT_TRUE((*client)->Send(Event("third")).get());
  EXPECT_EQ(calls, 3);
}

TEST(SentryClientTest, UntrustedServerIsATransportError) {
  FakeService service;
  ::setenv("SSL_CERT_FILE", "/nonexistent-ca.pem", 1);
  auto client = libs::SentryClient::Make(Options(service.Dsn()));
  ASSERT_TRUE(client);
  auto sent = (*client)->Send(Event("x")).get();
  testing_support::GetTestPki();  // trust the test CA again
  ASSERT_FALSE(sent);
  EXPECT_TRUE(service.received().empty());
}

TEST(SentryClientTest, ASilentServiceIsBoundedPerAttempt) {
  FakeService service;
  service.Hold();
  auto options = Options(service.Dsn());
  options.transfer_timeout = 300ms;
  auto client = libs::SentryClient::Make(options);
  ASSERT_TRUE(client);
  auto start = std::chrono::steady_clock::now();
  auto first = (*client)->Send(Event("first"));
  auto second = (*client)->Send(Event("second"));
  auto a = first.get();
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().text.find("imed out"), std::string::npos) << a.error().text;
  service.Release();
  EXPECT_TRUE(second.get()) << "the sender goes on with the next report";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(SentryClientTest, ClosingAbandonsWhatIsLeft) {
  FakeService service;
  service.Hold();
  auto client = libs::SentryClient::Make(Options(service.Dsn()));
  ASSERT_TRUE(client);
  auto in_flight = (*client)->Send(Event("first"));
  auto queued = (*client)->Send(Event("second"));
  ASSERT_TRUE(service.WaitForCount(1));
  auto start = std::chrono::steady_clock::now();
  client->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  auto q = queued.get();
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().text, "error report dropped: the client was closed");
  EXPECT_FALSE(in_flight.get());
}

TEST(SentryClientTest, BadDsnIsRefusedAtSetUp) {
  auto client = libs::SentryClient::Make(Options("https://nokey@localhost/42"));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text.rfind("DSN not accepted: ", 0), 0u);
}

TEST(SentryHookTest, LevelsAsTheServiceNamesThem) {
  EXPECT_EQ(libs::SentryLevelName(libs::Level::kPanic), "fatal");
  EXPECT_EQ(libs::SentryLevelName(libs::Level::kFatal), "fatal");
  EXPECT_EQ(libs::SentryLevelName(libs::Level::kError), "error");
  EXPECT_EQ(libs::SentryLevelName(libs::Level::kWarning), "warning");
}

TEST(SentryHookTest, WaitsForTheOutcomeAtMostTheLimit) {
  FakeService service;
  auto options = Options(service.Dsn());
  auto client = libs::SentryClient::Make(options);
  ASSERT_TRUE(client);
  libs::SentryHook hook(std::move(*client), 250ms);

  libs::Entry entry{
      std::chrono::system_clock::now(),
      false,
      libs::Level::kPanic,
      "boom",
      {{"agent_state", R"({"MachineID":"m1","Enabled":true})"}, {"agent_version", R"("1.15.6")"}}};
  auto fired = hook.Fire(entry);
  ASSERT_TRUE(fired) << fired.error().text;
  Envelope e = ParseEnvelope(service.received().at(0).body);
  EXPECT_EQ(e.event["level"], "fatal");
  EXPECT_EQ(e.event["logentry"]["message"], "boom");
  EXPECT_EQ(e.event["extra"], json({{"agent_state", {{"MachineID", "m1"}, {"Enabled", true}}},
                                    {"agent_version", "1.15.6"}}));

  service.Hold();
  auto start = std::chrono::steady_clock::now();
  entry.level = libs::Level::kError;
  fired = hook.Fire(entry);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(fired);
  EXPECT_EQ(fired.error().text, "no response from sentry server in 250ms");
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 1s);
  // The report keeps going in the background and reaches the service.
  EXPECT_TRUE(service.WaitForCount(2));
  service.Release();
}

TEST(SentryHookTest, SendingFailureIsTheHooksFailure) {
  FakeService service(429);
  auto hook = libs::SentryHook::Make(service.Dsn(), {{"os", "windows"}}, 2s);
  ASSERT_TRUE(hook);
  auto fired =
      (*hook)->Fire({std::chrono::system_clock::now(), false, libs::Level::kError, "x", {}});
  ASSERT_FALSE(fired);
  EXPECT_EQ(fired.error().text, "sending error report: the server answered with status 429");
  EXPECT_FALSE(libs::SentryHook::Make("https://x@y/1", {}));
}

}  // namespace
