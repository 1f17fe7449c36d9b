/*
 * Tests CheckActivation against a local HTTPS server with one handler for every path under
 * /agent/agent/. The handler answers with a status, body and content type set per case and records
 * the last request and a hit count. A PKI made once per suite supplies a CA, the machine key with
 * its certificate, and a second certificate for another key. The tests check when the certificate
 * and chain reach agent.pem and agent.ca, and which answers are errors and with what text. They
 * also check that an error writes nothing, that only unreachable services are retried (seen
 * through a recording sleep), and how the machine identifier is escaped.
 */
#include "handlers/activation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "capture_writer.h"
#include "handlers/agent_certificate.h"
#include "libs/agent_log.h"
#include "https_server.h"
#include "loopback.h"
#include "platform/platform.h"
#include "test_machine.h"
#include "tools/devca/dev_ca.h"

namespace {

using namespace std::chrono_literals;
using testing_support::HttpsServer;
using testing_support::TestMachine;

// These are the paths the product uses. machine_.Host maps them to the real host path for direct
// std::filesystem calls.
constexpr char kPem[] = "C:/ProgramData/ZorvekAgent/agent.pem";
constexpr char kCa[] = "C:/ProgramData/ZorvekAgent/agent.ca";
constexpr char kKey[] = "C:/ProgramData/ZorvekAgent/agent.key";

// A CA, the machine's key with its certificate, and a certificate for another key (the
// previous enrollment's), made once for the whole suite.
struct TestPki {
  devca::KeyAndCert ca, machine, other;
};
const TestPki& Pki() {
  // A function-local static makes the PKI once, on first use, so key generation is paid a single
  // time and its initialization is thread-safe.
  static const TestPki pki = [] {
    TestPki made;
    auto ca = devca::MakeCa("Activation Test CA");
    auto machine = devca::MakeServerCert(*ca, "machine", {"machine"});
    // The same subject and names as machine, but made by a second MakeServerCert call, so it does
    // not match the machine key written to agent.key.
    auto other = devca::MakeServerCert(*ca, "machine", {"machine"});
    made.ca = *ca;
    made.machine = *machine;
    made.other = *other;
    return made;
  }();
  return pki;
}

std::string WithoutFinalLineFeed(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The machine certificate as a service may send it (no final line feed), and the chain.
const std::string kCert = WithoutFinalLineFeed(Pki().machine.cert_pem);
const std::string kChain = Pki().ca.cert_pem;
const std::string kOtherCert = Pki().other.cert_pem;

// cert and chain go into the JSON verbatim, so callers pass them through Escaped first.
// certificate_id, ca and server are extra members the handler must accept.
std::string CertJson(const std::string& cert, const std::string& chain) {
  return R"({"certificate_id":"7","full_ca_chain":")" + chain + R"(","certificate":")" + cert +
         R"(","ca":"x","server":"y"})";
}

// Only line feeds are escaped, which is enough for PEM text because it holds no quotes or
// backslashes. For example "A\nB" becomes A, a backslash, n, B.
std::string Escaped(std::string text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

class ActivationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::MakeDirectories("C:/ProgramData/ZorvekAgent/", 0777));
    machine_.WriteFile(kKey, Pki().machine.key_pem);
    // The pattern matches any path below /agent/agent/, so the exact path and escaping the handler
    // sent can be checked afterwards through seen_. The server thread updates hits_ and seen_
    // under mu_.
    server_.server().Get(R"(/agent/agent/.*)",
                         [this](const httplib::Request& req, httplib::Response& res) {
                           std::lock_guard lock(mu_);
                           ++hits_;
                           seen_ = req;
                           res.status = status_;
                           // When body and type are both empty the answer carries no body and no
                           // Content-Type, as the 204 and empty-body cases need.
                           if (!body_.empty() || !type_.empty())
                             res.set_content(body_, type_.c_str());
                         });
    server_.Start();
    options_.base_url = server_.BaseUrl();
    // Retry waits are recorded instead of slept, so retry tests finish at once and can inspect
    // each delay.
    options_.client.settings.sleep = [this](helpers::Duration d) { waits_.push_back(d); };
    options_.client.settings.diagnostic = [](std::string_view) {};
  }

  void Answer(int status, std::string body, std::string type = "application/json") {
    status_ = status;
    body_ = std::move(body);
    type_ = std::move(type);
    // hits_ restarts at zero with every new answer, so each case counts only its own requests.
    hits_ = 0;
  }

  // agent.key is not checked because SetUp always writes it.
  bool NothingWritten() const { return !machine_.Exists(kPem) && !machine_.Exists(kCa); }

  TestMachine machine_;
  HttpsServer server_;
  handlers::ActivationOptions options_;
  std::mutex mu_;
  int status_ = 200, hits_ = 0;
  std::string body_, type_;
  httplib::Request seen_;
  std::vector<helpers::Duration> waits_;
  libs::AgentState state_{std::string(64, 'c'), false, "desk-01", "quality"};
};

TEST_F(ActivationTest, IssuedCertificateIsStoredWithItsChain) {
  struct Case {
    int status;
    const char* type;
  } cases[] = {{200, "application/json; charset=utf-8"},
               {201, "application/vnd.zorvek+json"},
               {299, "TEXT/JSON"}};
  // Any 2xx status with a JSON media type is accepted: with parameters, with a +json subtype, or
  // in upper case. Each case overwrites the same two files.
  for (const auto& c : cases) {
    Answer(c.status, CertJson(Escaped(kCert), Escaped(kChain)), c.type);
    auto got = handlers::CheckActivation(state_, options_);
    ASSERT_TRUE(got) << c.status << ": " << got.error().text;
    EXPECT_TRUE(*got);
    // agent.pem holds the certificate, one line feed, then the chain; agent.ca holds the chain
    // alone.
    EXPECT_EQ(machine_.ReadFile(kPem), kCert + "\n" + kChain);
    EXPECT_EQ(machine_.ReadFile(kCa), kChain);
  }
  // seen_ is the last request. The identifier is one path segment followed by "/certs/latest/",
  // with no Authorization header and Connection: close.
  EXPECT_EQ(seen_.path, "/agent/agent/" + state_.MachineID + "/certs/latest/");
  EXPECT_FALSE(seen_.has_header("Authorization"));
  EXPECT_EQ(seen_.get_header_value("User-Agent"), helpers::UserAgent());
  EXPECT_EQ(seen_.get_header_value("Connection"), "close");
}

TEST_F(ActivationTest, CertificateEndingInALineFeedLeavesAnEmptyLineAndExtrasAreIgnored) {
  Answer(200, R"({"extra":[1,2],"certificate":")" + Escaped(kCert + "\n") +
                  R"(","full_ca_chain":")" + Escaped(kChain) + R"(","server":null})");
  auto got = handlers::CheckActivation(state_, options_);
  ASSERT_TRUE(got) << got.error().text;
  // The certificate's own final line feed is kept and another is added before the chain, hence
  // "\n\n".
  EXPECT_EQ(machine_.ReadFile(kPem), kCert + "\n\n" + kChain);
}

TEST_F(ActivationTest, NotYetIssuedLeavesExistingFilesAlone) {
  machine_.WriteFile(kPem, "old pem");
  machine_.WriteFile(kCa, "old ca");
  // A 404 means "not issued yet": the call succeeds with false, and existing files are left as
  // they were.
  Answer(404, "{\"detail\":\"not found\"}");
  auto got = handlers::CheckActivation(state_, options_);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_FALSE(*got);
  EXPECT_EQ(machine_.ReadFile(kPem), "old pem");
  EXPECT_EQ(machine_.ReadFile(kCa), "old ca");
}

TEST_F(ActivationTest, AnswersThatAreNoCertificateGiveAnErrorAndWriteNothing) {
  const std::string good = CertJson(Escaped(kCert), Escaped(kChain));
  struct Case {
    int status;
    std::string body;
    std::string type;
    std::string error_part;
  } cases[] = {
      // refusals
      {500, "  boom \n", "text/plain", "Received a not valid return code from renew service: boom"},
      {500, "", "", "Received a not valid return code from renew service: "},
      {301, "", "", "Received a not valid return code from renew service: "},
      {403, good, "application/json", "Received a not valid return code from renew service: {"},
      // success statuses without certificate text
      {204, "", "", "status 204"},
      {300, good, "application/json", "status 300"},
      {200, good, "text/plain", "content type \"text/plain\""},
      {200, R"({"full_ca_chain":"x"})", "application/json", "member \"certificate\" is missing"},
      {200, R"({"certificate":"x","full_ca_chain":""})", "application/json",
       "member \"full_ca_chain\" is missing"},
      {200, "null", "application/json", "member \"certificate\" is missing"},
      // decoding failures
      {200, R"({"certificate":42,"full_ca_chain":"x"})", "application/json",
       "member \"certificate\" holds a JSON number"},
      {200, R"({"certificate":"x","full_ca_chain":["x"]})", "application/json",
       "member \"full_ca_chain\" holds a JSON array"},
      {200, R"({"certificate":"x",)", "application/json", "not valid JSON"},
      {200, "", "application/json", "not valid JSON"},
      {200, R"(["x"])", "application/json", "holds a JSON array, not an object"},
      {200, R"({"certificate":"x","full_ca_chain":"y"} trailing)", "application/json",
       "not valid JSON"},
  };
  for (const auto& c : cases) {
    Answer(c.status, c.body, c.type);
    auto got = handlers::CheckActivation(state_, options_);
    ASSERT_FALSE(got) << c.status << " " << c.body;
    EXPECT_NE(got.error().text.find(c.error_part), std::string::npos)
        << c.status << " " << c.body << " -> " << got.error().text;
    // The empty 500 body is also compared whole, because find on the prefix alone would accept any
    // text after it.
    if (c.status == 500 && c.body.empty()) {
      EXPECT_EQ(got.error().text, "Received a not valid return code from renew service: ");
    }
    // Answer resets hits_ for each case, so a count of one per case proves neither refusals nor
    // decoding failures are retried.
    EXPECT_EQ(hits_, 1) << "neither statuses nor decoding failures are retried";
    EXPECT_TRUE(NothingWritten()) << c.status << " " << c.body;
  }
  // No wait was recorded across all the cases above.
  EXPECT_TRUE(waits_.empty());
}

// What the service hands back is checked before anything is written: text that is not PEM
// certificates is an error that says why.
TEST_F(ActivationTest, CertificatesThatDoNotParseAreRefusedAndNothingIsWritten) {
  // PEM framing around well-formed base64 whose bytes are not an X.509 certificate.
  const std::string not_der = "-----BEGIN CERTIFICATE-----\nTUFDSElORQ==\n-----END CERTIFICATE-----";
  const std::string request = "-----BEGIN CERTIFICATE REQUEST-----\nTUFDSElORQ==\n"
                              "-----END CERTIFICATE REQUEST-----\n";
  std::string bad_base64 = kCert;
  // A '*' in the middle of the base64 breaks the PEM body while its BEGIN and END lines stay
  // intact.
  bad_base64[bad_base64.size() / 2] = '*';
  struct Case {
    std::string cert, chain, error_part;
  } cases[] = {
      {"not a certificate", kChain, "member \"certificate\": the text does not start with a PEM"},
      {not_der, kChain, "member \"certificate\": certificate 1 is not an X.509 certificate"},
      {bad_base64, kChain, "member \"certificate\": certificate 1 is not well-formed PEM"},
      {kCert.substr(0, kCert.size() - 10), kChain, "certificate 1 has no end line"},
      {kCert + "\nsome text", kChain, "text that is no PEM certificate follows certificate 1"},
      {kCert + "\n" + kChain, kChain, "member \"certificate\" holds 2 certificates, not one"},
      {kCert, "x", "member \"full_ca_chain\": the text does not start with a PEM certificate"},
      {kCert, kChain + request, "member \"full_ca_chain\": text that is no PEM certificate "
                                "follows certificate 1"},
      {kCert, kChain + not_der, "member \"full_ca_chain\": certificate 2 is not an X.509"},
  };
  for (const auto& c : cases) {
    Answer(200, CertJson(Escaped(c.cert), Escaped(c.chain)));
    auto got = handlers::CheckActivation(state_, options_);
    ASSERT_FALSE(got) << c.error_part;
    EXPECT_TRUE(got.error().text.starts_with("Received an invalid certificate from renew service: "))
        << got.error().text;
    EXPECT_NE(got.error().text.find(c.error_part), std::string::npos) << got.error().text;
    EXPECT_TRUE(NothingWritten()) << c.error_part;
  }

  // Without the key on disk the certificate cannot be checked: an error too.
  std::filesystem::remove(machine_.Host(kKey));
  // With agent.key gone, the same answer that succeeds elsewhere becomes an error naming
  // agent.key, since the certificate is checked against the key before any write.
  Answer(200, CertJson(Escaped(kCert), Escaped(kChain)));
  auto got = handlers::CheckActivation(state_, options_);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text.find("Cannot check the issued certificate against agent.key: open "),
            std::string::npos)
      << got.error().text;
  EXPECT_TRUE(NothingWritten());
}

// Right after a re-enrollment the service may still hand out the previous certificate: not
// issued yet, nothing written, one warning entry.
TEST_F(ActivationTest, CertificateForAnotherKeyIsNotIssuedYet) {
  auto console = std::make_shared<testing_support::CaptureWriter>();
  libs::AgentLogSetup setup;
  setup.console = console;
  // The agent log's console output is captured, so the single warning line can be counted and its
  // fields read.
  ASSERT_TRUE(libs::initAgentLogWith("setup", setup));

  Answer(200, CertJson(Escaped(kOtherCert), Escaped(kChain)));
  auto got = handlers::CheckActivation(state_, options_);
  ASSERT_TRUE(got) << got.error().text;
  // A certificate for another key counts as "not issued yet" (success with false), the same as a
  // 404.
  EXPECT_FALSE(*got);
  EXPECT_TRUE(NothingWritten());
  const std::string log = console->text();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("\"level\":\"warning\""), std::string::npos) << log;
  EXPECT_NE(log.find("still answers with a certificate for another key"), std::string::npos) << log;
  EXPECT_NE(log.find("\"agent_module\":\"zorvekagent-core\""), std::string::npos) << log;

  // Once the service issues the certificate for this key, it is stored.
  Answer(200, CertJson(Escaped(kCert), Escaped(kChain)));
  got = handlers::CheckActivation(state_, options_);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_TRUE(*got);
  EXPECT_EQ(machine_.ReadFile(kPem), kCert + "\n" + kChain);
}

TEST_F(ActivationTest, HugeJsonAnswerIsRefusedWhole) {
  // 2 << 20 is 2,097,152 'A' characters in one member, so the body is just over 2 MiB; the error
  // must mention "exceeds".
  Answer(200, R"({"certificate":")" + std::string(2 << 20, 'A') + R"(","full_ca_chain":"c"})");
  auto got = handlers::CheckActivation(state_, options_);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text.find("exceeds"), std::string::npos) << got.error().text;
  EXPECT_TRUE(NothingWritten());
}

TEST_F(ActivationTest, IdentifierIsEscapedAsOnePathSegment) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc-DEF_0.9~", "abc-DEF_0.9~"},
      {"a/b?c;d,e", "a%2Fb%3Fc%3Bd%2Ce"},
      {"$&+:=@", "$&+:=@"},
      {"sp ace#%!'()*", "sp%20ace%23%25%21%27%28%29%2A"},
      {"caf\xc3\xa9\xff", "caf%C3%A9%FF"},
      {"..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(handlers::EscapePathSegment(c.in), c.out) << c.in;

  Answer(404, "");
  // The slashes become %2F, so "x/../y z" stays a single segment and the dots cannot take the
  // request to another path.
  state_.MachineID = "x/../y z";
  ASSERT_TRUE(handlers::CheckActivation(state_, options_));
  EXPECT_EQ(seen_.target, "/agent/agent/x%2F..%2Fy%20z/certs/latest/");
}

TEST_F(ActivationTest, UnreachableServiceIsTriedThreeTimes) {
  // Nothing listens on a free port. Three attempts leave two recorded waits, the first one of 15
  // seconds.
  options_.base_url = "https://localhost:" + std::to_string(testing_support::FreePort());
  auto got = handlers::CheckActivation(state_, options_);
  ASSERT_FALSE(got);
  ASSERT_EQ(waits_.size(), 2u);
  EXPECT_EQ(waits_[0], 15s);
  EXPECT_TRUE(NothingWritten());
}

TEST_F(ActivationTest, FailedWritesStopAtTheFirstFile) {
  Answer(200, CertJson(Escaped(kCert), Escaped(kChain)));
  // agent.ca cannot be replaced (a non-empty directory holds its name): agent.pem is written.
  std::filesystem::create_directories(machine_.Host(kCa) / "inside");
  auto got = handlers::CheckActivation(state_, options_);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text.find("agent.ca"), std::string::npos) << got.error().text;
  EXPECT_EQ(machine_.ReadFile(kPem), kCert + "\n" + kChain);

  // agent.pem cannot be written: agent.ca is not attempted.
  std::filesystem::remove_all(machine_.Host("C:/ProgramData/ZorvekAgent"));
  ASSERT_TRUE(platform::MakeDirectories("C:/ProgramData/ZorvekAgent/", 0777));
  machine_.WriteFile(kKey, Pki().machine.key_pem);
  {
    // The limit applies only inside the braces. kCert.size() + 4 bytes is far less than the
    // certificate, line feed and chain that agent.pem needs, so that write fails.
    testing_support::FileSizeLimit limit(kCert.size() + 4);
    got = handlers::CheckActivation(state_, options_);
  }
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text.find("agent.pem"), std::string::npos) << got.error().text;
  // The failed agent.pem write left no partial file, and agent.ca was never attempted.
  EXPECT_TRUE(NothingWritten());
}

}  // namespace
