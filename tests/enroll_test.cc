#include "handlers/enroll.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "handlers/submission.h"
#include "helpers/openssl.h"
#include "https_server.h"
#include "loopback.h"
#include "platform/platform.h"
#include "test_csr.h"
#include "test_machine.h"

namespace {

using namespace std::chrono_literals;
using testing_support::HttpsServer;
using testing_support::TestMachine;

constexpr char kCsrPath[] = "C:/ProgramData/ZorvekAgent/agent.csr";
constexpr char kKeyPath[] = "C:/ProgramData/ZorvekAgent/agent.key";
constexpr char kFakeCsr[] =
    "-----BEGIN CERTIFICATE REQUEST-----\nQ1NS\n-----END CERTIFICATE REQUEST-----\n";
constexpr char kFakeKey[] =
    "-----BEGIN RSA PRIVATE KEY-----\nS0VZ\n-----END RSA PRIVATE KEY-----\n";

unsigned ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

unsigned Umask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// One stand-in machine with its data directory, an enrollment endpoint on loopback that
// answers as the test says, and options that record waits and diagnostics.
class EnrollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::MakeDirectories("C:/ProgramData/ZorvekAgent/", 0777));
    server_.server().Post(R"(/agent/agent/.*)",
                          [this](const httplib::Request& req, httplib::Response& res) {
                            std::lock_guard lock(mu_);
                            ++hits_;
                            seen_ = req;
                            handler_(req, res);
                          });
    server_.Start();
    options_.base_url = server_.BaseUrl();
    options_.make_csr = [](std::string_view) -> zorvek::Result<libs::CsrKey> {
      return libs::CsrKey{kFakeCsr, kFakeKey};
    };
    options_.client.settings.sleep = [this](helpers::Duration d) { waits_.push_back(d); };
    options_.client.settings.diagnostic = [this](std::string_view l) { lines_.emplace_back(l); };
  }

  void Answer(int status, std::string body = "", std::string type = "text/plain") {
    handler_ = [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (!body.empty()) res.set_content(body, type.c_str());
    };
  }

  TestMachine machine_;
  HttpsServer server_;
  handlers::EnrollOptions options_;
  std::function<void(const httplib::Request&, httplib::Response&)> handler_;
  std::mutex mu_;
  int hits_ = 0;
  httplib::Request seen_;
  std::vector<helpers::Duration> waits_;
  std::vector<std::string> lines_;
  libs::AgentState state_{"00ff" + std::string(60, 'a'), false, "desk-01", "quality"};
};

TEST(SubmissionTest, JsonIsCompactOrderedAndEscaped) {
  handlers::AgentSubmission s{"id<1>", "id<1>", "caf\xc3\xa9 & \xff",
                              "-----BEGIN X-----\nAB+/\n-----END X-----\n"};
  EXPECT_EQ(handlers::EncodeSubmission(s),
            "{\"machine_id\":\"id\\u003c1\\u003e\",\"readable_machine_id\":\"id\\u003c1\\u003e\","
            "\"name\":\"caf\xc3\xa9 \\u0026 \\ufffd\","
            "\"csr\":\"-----BEGIN X-----\\nAB+/\\n-----END X-----\\n\"}");
}

TEST_F(EnrollTest, AcceptedStatusesWriteRequestThenPrivateKey) {
  for (int status : {200, 201, 204, 299, 300}) {
    std::filesystem::remove(machine_.Host(kCsrPath));
    std::filesystem::remove(machine_.Host(kKeyPath));
    Answer(status, status == 204 ? "" : "ignored body");
    auto done = handlers::EnrollMachine(state_, "DEMO-OTP", options_);
    ASSERT_TRUE(done) << status << ": " << done.error().text;
    EXPECT_EQ(machine_.ReadFile(kCsrPath), kFakeCsr) << status;
    EXPECT_EQ(machine_.ReadFile(kKeyPath), kFakeKey) << status;
    EXPECT_EQ(ModeOf(machine_.Host(kKeyPath)), 0600u);
    EXPECT_EQ(ModeOf(machine_.Host(kCsrPath)), 0777u & ~Umask());
  }
}

// A new key never sits beside the previous run's certificate: agent.pem and agent.ca go in
// the step that stores the key, before it; a refusal keeps everything as it was.
TEST_F(EnrollTest, AcceptedEnrollmentRemovesThePreviousCertificateBeforeTheNewKey) {
  const char* kPemPath = "C:/ProgramData/ZorvekAgent/agent.pem";
  const char* kCaPath = "C:/ProgramData/ZorvekAgent/agent.ca";
  auto previous_run = [&] {
    machine_.WriteFile(kCsrPath, "old csr");
    machine_.WriteFile(kKeyPath, "old key");
    machine_.WriteFile(kPemPath, "old certificate");
    machine_.WriteFile(kCaPath, "old chain");
  };

  previous_run();
  Answer(403, "denied");
  ASSERT_FALSE(handlers::EnrollMachine(state_, "DEMO-OTP", options_));
  for (const char* path : {kCsrPath, kKeyPath, kPemPath, kCaPath}) {
    EXPECT_TRUE(machine_.Exists(path)) << path << ": a refusal changes nothing";
  }

  Answer(201);
  ASSERT_TRUE(handlers::EnrollMachine(state_, "DEMO-OTP", options_));
  EXPECT_EQ(machine_.ReadFile(kKeyPath), kFakeKey);
  EXPECT_FALSE(machine_.Exists(kPemPath));
  EXPECT_FALSE(machine_.Exists(kCaPath));

  // The key cannot be stored (a full disk): the old key may stay, but not with a certificate.
  previous_run();
  {
    options_.make_csr = [](std::string_view) -> zorvek::Result<libs::CsrKey> {
      return libs::CsrKey{kFakeCsr, std::string(8192, 'k')};
    };
    testing_support::FileSizeLimit limit(4096);
    ASSERT_FALSE(handlers::EnrollMachine(state_, "DEMO-OTP", options_));
  }
  EXPECT_EQ(machine_.ReadFile(kKeyPath), "old key");
  EXPECT_FALSE(machine_.Exists(kPemPath));
  EXPECT_FALSE(machine_.Exists(kCaPath));

  // A certificate that cannot be removed stops the step before the key is replaced.
  previous_run();
  std::filesystem::remove(machine_.Host(kPemPath));
  std::filesystem::create_directories(machine_.Host(kPemPath) / "inside");
  options_.make_csr = [](std::string_view) -> zorvek::Result<libs::CsrKey> {
    return libs::CsrKey{kFakeCsr, kFakeKey};
  };
  auto done = handlers::EnrollMachine(state_, "DEMO-OTP", options_);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().text.find("remove C:/ProgramData/ZorvekAgent/agent.pem"),
            std::string::npos)
      << done.error().text;
  EXPECT_EQ(machine_.ReadFile(kKeyPath), "old key");
}

TEST_F(EnrollTest, RefusalsGiveTheTrimmedBodyAndWriteNothing) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {301, "", "Received a not valid return code from enroll service: "},  // no Location
      {400, "\n  campaign OTP unknown \r\n",
       "Received a not valid return code from enroll service: campaign OTP unknown"},
      {403, "denied", "Received a not valid return code from enroll service: denied"},
      {404, " ", "Received a not valid return code from enroll service: "},
      {500, "{\"error\":\"boom\"}\n",
       "Received a not valid return code from enroll service: {\"error\":\"boom\"}"},
  };
  for (const auto& c : cases) {
    Answer(c.status, c.body);
    hits_ = 0;
    auto done = handlers::EnrollMachine(state_, "DEMO-OTP", options_);
    ASSERT_FALSE(done) << c.status;
    EXPECT_EQ(done.error().text, c.want);
    EXPECT_EQ(hits_, 1) << "statuses are never retried";
    EXPECT_FALSE(machine_.Exists(kCsrPath));
    EXPECT_FALSE(machine_.Exists(kKeyPath));
  }
}

TEST_F(EnrollTest, InterimAndHugeRefusalsWriteNothing) {
  Answer(199, "interim");
  EXPECT_FALSE(handlers::EnrollMachine(state_, "DEMO-OTP", options_));
  EXPECT_FALSE(machine_.Exists(kCsrPath));

  Answer(502, std::string(4 << 20, 'z'));
  auto done = handlers::EnrollMachine(state_, "DEMO-OTP", options_);
  ASSERT_FALSE(done);
  EXPECT_TRUE(
      done.error().text.starts_with("Received a not valid return code from enroll service: zzz"));
  EXPECT_LE(done.error().text.size(), (1u << 20) + 100);
  EXPECT_FALSE(machine_.Exists(kCsrPath));
}

TEST_F(EnrollTest, RequestCarriesTheSubmissionAndOnlyTheExpectedHeaders) {
  Answer(201);
  options_.make_csr = [](std::string_view id) { return testing_support::MakeTestCsr(id); };
  state_.Name = "\xe6\x9d\xb1\xe4\xba\xac-pc <lab> \xc3";  // non-ASCII, markup, a broken byte
  ASSERT_TRUE(handlers::EnrollMachine(state_, "DEMO OTP\t1", options_));
  std::string csr = machine_.ReadFile(kCsrPath);
  EXPECT_EQ(seen_.body,
            handlers::EncodeSubmission({state_.MachineID, state_.MachineID, state_.Name, csr}));
  EXPECT_NE(seen_.body.find("\\u003clab\\u003e \\ufffd\""), std::string::npos) << seen_.body;
  EXPECT_NE(seen_.body.back(), '\n');
  EXPECT_EQ(seen_.path, "/agent/agent/");
  EXPECT_EQ(seen_.get_header_value("Authorization"), "OTP DEMO OTP\t1");
  EXPECT_EQ(seen_.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(seen_.get_header_value("Content-Length"), std::to_string(seen_.body.size()));
  EXPECT_EQ(seen_.get_header_value("Connection"), "close");
  EXPECT_EQ(seen_.get_header_value("User-Agent"), helpers::UserAgent());
  EXPECT_FALSE(seen_.has_header("Transfer-Encoding"));

  // The stored key is the private half of the public key in the stored request.
  std::string key = machine_.ReadFile(kKeyPath);
  helpers::BioPtr rbio(BIO_new_mem_buf(csr.data(), static_cast<int>(csr.size())));
  helpers::X509ReqPtr req(PEM_read_bio_X509_REQ(rbio.get(), nullptr, nullptr, nullptr));
  helpers::BioPtr kbio(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())));
  helpers::EvpPkeyPtr pkey(PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(req && pkey);
  EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(req.get()), pkey.get()), 1);
}

TEST_F(EnrollTest, RedirectToAnotherPathIsFollowedAndItsStatusDecides) {
  handler_ = [](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/agent/agent/") {
      res.set_redirect("/agent/agent/v2/", 308);
    } else {
      res.status = req.body.empty() ? 400 : 201;
    }
  };
  ASSERT_TRUE(handlers::EnrollMachine(state_, "DEMO-OTP", options_));
  EXPECT_EQ(seen_.path, "/agent/agent/v2/");
  EXPECT_TRUE(machine_.Exists(kKeyPath));
}

TEST_F(EnrollTest, UnreachableServiceIsTriedThreeTimesAndWritesNothing) {
  options_.base_url = "https://localhost:" + std::to_string(testing_support::FreePort());
  auto done = handlers::EnrollMachine(state_, "SECRET-OTP-42", options_);
  ASSERT_FALSE(done);
  ASSERT_EQ(waits_.size(), 2u);
  EXPECT_EQ(waits_[0], 15s);
  EXPECT_GE(waits_[1], 15s);
  EXPECT_LT(waits_[1], 30s);
  EXPECT_EQ(lines_.size(), 3u);
  EXPECT_EQ(done.error().text.find("SECRET-OTP-42"), std::string::npos);
  for (const auto& l : lines_) EXPECT_EQ(l.find("SECRET-OTP-42"), std::string::npos) << l;
  EXPECT_FALSE(machine_.Exists(kCsrPath));
  EXPECT_FALSE(machine_.Exists(kKeyPath));
}

TEST_F(EnrollTest, RequestCreationFailureSendsNothing) {
  Answer(201);
  options_.make_csr = [](std::string_view) -> zorvek::Result<libs::CsrKey> {
    return zorvek::Fail("random source failed");
  };
  auto done = handlers::EnrollMachine(state_, "DEMO-OTP", options_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text, "random source failed");
  EXPECT_EQ(hits_, 0);
  EXPECT_FALSE(machine_.Exists(kCsrPath));
}

TEST_F(EnrollTest, OtpWithALineBreakIsNeverSent) {
  Answer(201);
  for (const std::string& otp : {std::string("ABC\nInjected: 1"), std::string("ABC\r"),
                                 std::string("ABC\0D", 5), std::string("ABC\x7f")}) {
    auto done = handlers::EnrollMachine(state_, otp, options_);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text.find("ABC"), std::string::npos) << done.error().text;
  }
  EXPECT_EQ(hits_, 0);
}

TEST_F(EnrollTest, UnwritableDataDirectory) {
  Answer(201);
  {
    // The request fits, the key does not: agent.csr stays, agent.key is not there.
    options_.make_csr = [](std::string_view) -> zorvek::Result<libs::CsrKey> {
      return libs::CsrKey{kFakeCsr, std::string(8192, 'k')};
    };
    testing_support::FileSizeLimit limit(4096);
    auto done = handlers::EnrollMachine(state_, "DEMO-OTP", options_);
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().text.find("agent.key"), std::string::npos) << done.error().text;
  }
  EXPECT_TRUE(machine_.Exists(kCsrPath));
  EXPECT_FALSE(machine_.Exists(kKeyPath));

  // A file where the data directory should be: the request cannot be stored, nor the key.
  std::filesystem::remove_all(machine_.Host("C:/ProgramData/ZorvekAgent"));
  machine_.WriteFile("C:/ProgramData/ZorvekAgent", "not a directory");
  auto done = handlers::EnrollMachine(state_, "DEMO-OTP", options_);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().text.find("agent.csr"), std::string::npos) << done.error().text;
}

}  // namespace
