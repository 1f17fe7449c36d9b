/*
 * Runs the reference enrollment API on a loopback HTTPS server and drives it with the installer's
 * own enrollment and activation handlers. Mount makes a fresh CA, registers two campaign OTPs and
 * a poll count, starts the server and points both handlers' option sets at it, so it must run
 * before any handler call. Tests then enroll, poll with CheckActivation and inspect the key,
 * certificate and CA files the handlers write. A raw Post helper sends hand-made bodies so that
 * each refusal's status and reason can be checked, and stderr is captured to show that OTPs never
 * reach the log.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "handlers/activation.h"
#include "handlers/enroll.h"
#include "handlers/submission.h"
#include "helpers/openssl.h"
#include "https_server.h"
#include "platform/platform.h"
#include "test_csr.h"
#include "test_machine.h"
#include "tools/refservices/enroll_api.h"

namespace {

using testing_support::HttpsServer;
using testing_support::TestMachine;

// A 64-character machine id; the issued certificate's commonName must equal it, and so must
// readable_machine_id in a submission.
const std::string kId(64, 'e');

// The reference enrollment API mounted on a loopback server with a CA of its own.
class RefEnrollTest : public ::testing::Test {
 protected:
  // issue_after_polls is how many activation polls are answered "not yet" before the certificate
  // is issued: with 1 the first poll gives false and the second true, with 0 the first gives true.
  void Mount(long issue_after_polls) {
    auto ca = devca::MakeCa("Reference Test CA");
    ASSERT_TRUE(ca);
    // Kept so agent.ca can be compared with it and the issued certificate verified against it.
    ca_ = *ca;
    refservices::Options options;
    options.ca = ca_;
    // Two OTPs under one key; the tests enroll with either one.
    options.values["enroll-otp"] = {"CAMPAIGN-1", "CAMPAIGN-2"};
    options.values["enroll-issue-after-polls"] = {std::to_string(issue_after_polls)};
    refservices::MountEnrollmentApi(server_.server(), options);
    server_.Start();
    // The handlers write agent.key, agent.pem and agent.ca into this directory, which has to exist
    // first.
    ASSERT_TRUE(platform::MakeDirectories("C:/ProgramData/ZorvekAgent/", 0777));
    enroll_.base_url = server_.BaseUrl();
    // A test helper makes the key and request instead of the installer's own generator; one test
    // sets this back to null to use the real one.
    enroll_.make_csr = [](std::string_view id) { return testing_support::MakeTestCsr(id); };
    enroll_.client.settings.diagnostic = [](std::string_view) {};
    activation_.base_url = server_.BaseUrl();
  }

  // POSTs a raw body with the given OTP; gives the status and the body.
  std::pair<long, std::string> Post(const std::string& otp, const std::string& body) {
    // Same path the enrollment handler posts to; the OTP goes in an "Authorization: OTP <value>"
    // header, so an empty OTP still sends the header with no value after it.
    helpers::HttpRequest req{"POST",
                             server_.BaseUrl() + "/agent/agent/",
                             {"Authorization: OTP " + otp, "Content-Type: application/json"},
                             body};
    auto answer = helpers::Send(enroll_.client, req);
    EXPECT_TRUE(answer);
    // A failed send gives status 0 and an empty body, so the case checks fail rather than
    // dereference a missing answer.
    return answer ? std::pair{answer->status, answer->body} : std::pair{0L, std::string()};
  }

  TestMachine machine_;
  HttpsServer server_;
  devca::KeyAndCert ca_;
  handlers::EnrollOptions enroll_;
  handlers::ActivationOptions activation_;
  libs::AgentState state_{kId, false, "desk-01", "quality"};
};

TEST_F(RefEnrollTest, EnrollThenPollUntilIssued) {
  Mount(1);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(handlers::EnrollMachine(state_, "CAMPAIGN-2", enroll_));
  auto first = handlers::CheckActivation(state_, activation_);
  ASSERT_TRUE(first) << first.error().text;
  // A "not yet" poll is a successful false, not an error.
  EXPECT_FALSE(*first) << "the first poll is answered 404";
  auto second = handlers::CheckActivation(state_, activation_);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_TRUE(*second);
  // The OTP used must not appear in the log, while the request line with its 201 status must.
  EXPECT_EQ(log.find("CAMPAIGN-2"), std::string::npos) << log;
  EXPECT_NE(log.find("POST /agent/agent/ -> 201"), std::string::npos) << log;

  // agent.pem starts with a certificate for the stored key, named after the machine and
  // signed by the service's CA; agent.ca is that CA.
  std::string pem = machine_.ReadFile("C:/ProgramData/ZorvekAgent/agent.pem");
  std::string key_pem = machine_.ReadFile("C:/ProgramData/ZorvekAgent/agent.key");
  EXPECT_EQ(machine_.ReadFile("C:/ProgramData/ZorvekAgent/agent.ca"), ca_.cert_pem);
  // agent.pem holds the certificate followed by its issuer; two reads from one BIO take them in
  // that order.
  helpers::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  helpers::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  helpers::X509Ptr issuer(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  helpers::BioPtr kbio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  helpers::EvpPkeyPtr key(PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(cert && issuer && key);
  // X509_verify returns 1 only when the issuer's public key checks the certificate's signature.
  EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(issuer.get())), 1);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()), 1);
  // 200 zeroed bytes hold the 64-character id with its terminating NUL.
  char cn[200] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
  EXPECT_EQ(std::string(cn), kId);
}

TEST_F(RefEnrollTest, IssuedAtOnceWhenNoPollsAreAsked) {
  Mount(0);
  ASSERT_TRUE(handlers::EnrollMachine(state_, "CAMPAIGN-1", enroll_));
  auto got = handlers::CheckActivation(state_, activation_);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_TRUE(*got);
}

TEST_F(RefEnrollTest, AcceptsTheInstallersOwnRequest) {
  Mount(0);
  enroll_.make_csr = nullptr;  // the real 4096-bit key and request
  auto done = handlers::EnrollMachine(state_, "CAMPAIGN-1", enroll_);
  ASSERT_TRUE(done) << done.error().text;
  auto got = handlers::CheckActivation(state_, activation_);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_TRUE(*got);
}

// Polling with no enrollment gives false, not an error.
TEST_F(RefEnrollTest, UnknownMachineIsNotIssued) {
  Mount(0);
  auto got = handlers::CheckActivation(state_, activation_);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

TEST_F(RefEnrollTest, BadRequestsAreRefusedWithAReason) {
  Mount(0);
  const std::string csr = testing_support::MakeTestCsr(kId).csr_pem;
  const std::string other_csr = testing_support::MakeTestCsr("someone-else").csr_pem;
  std::string tampered = csr;
  // Changes one character in the middle of the PEM; the service must refuse it with a reason that
  // mentions "csr".
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  // Builds a submission from an id, a readable id, the name "desk" and a CSR; reasons below are
  // matched as substrings of the answer body.
  auto body = [](const std::string& id, const std::string& readable, const std::string& c) {
    return handlers::EncodeSubmission({id, readable, "desk", c});
  };
  struct Case {
    std::string otp, body;
    long status;
    std::string reason;
  } cases[] = {
      {"WRONG", body(kId, kId, csr), 403, "campaign OTP not recognised"},
      {"", body(kId, kId, csr), 401, "missing campaign OTP"},
      {"CAMPAIGN-1", "{not json", 400, "not a JSON object"},
      {"CAMPAIGN-1", R"({"machine_id":1,"readable_machine_id":"a","name":"n","csr":"c"})", 400,
       "\"machine_id\" must be a string"},
      {"CAMPAIGN-1", body(kId, "other", csr), 400, "readable_machine_id differs"},
      {"CAMPAIGN-1", body(kId, kId, "not a request"), 400, "not a PEM certificate request"},
      {"CAMPAIGN-1", body(kId, kId, tampered), 400, "csr"},
      {"CAMPAIGN-1", body(kId, kId, other_csr), 400, "commonName does not match"},
  };
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    auto [status, text] = Post(c.otp, c.body);
    EXPECT_EQ(status, c.status) << c.reason;
    EXPECT_NE(text.find(c.reason), std::string::npos) << c.reason << " -> " << text;
  }
  std::string log = testing::internal::GetCapturedStderr();
  // Neither the refused OTP nor an accepted one is written to the log, even for refused requests.
  EXPECT_EQ(log.find("WRONG"), std::string::npos) << log;
  EXPECT_EQ(log.find("CAMPAIGN-1"), std::string::npos) << log;

  // The installer's own wording for a refusal carries the service's reason.
  auto refused = handlers::EnrollMachine(state_, "WRONG", enroll_);
  ASSERT_FALSE(refused);
  // The handler's refusal text ends with the reason the service gave.
  EXPECT_EQ(refused.error().text,
            "Received a not valid return code from enroll service: campaign OTP not recognised");
}

}  // namespace
