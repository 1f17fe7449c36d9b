// The doctor's pure parts: naming transport failures, the proxy route, the command line,
// the secret-line filter and the JSON document.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <map>
#include <nlohmann/json.hpp>

#include "doctor/options.h"
#include "doctor/proxy.h"
#include "doctor/redact.h"
#include "doctor/report.h"
#include "doctor/transport_failure.h"

namespace {

using doctor::Phase;

TEST(DoctorClassifyTest, FailuresAreNamedFromCodesAndTexts) {
  struct Row {
    doctor::TransportFacts facts;
    Phase phase;
    std::string kind;
  };
  auto facts = [](int code, long verify, std::string text, bool proxy = false, long os = 0,
                  bool connected = true) {
    doctor::TransportFacts f;
    f.curl_code = code;
    f.verify_result = verify;
    f.text = std::move(text);
    f.via_proxy = proxy;
    f.os_error = os;
    f.connected = connected;
    return f;
  };
  const Row rows[] = {
      {facts(CURLE_COULDNT_RESOLVE_HOST, 0, "Could not resolve host: x.invalid"), Phase::kResolve,
       "unresolvable name"},
      {facts(CURLE_COULDNT_RESOLVE_PROXY, 0, "Could not resolve proxy: p", true), Phase::kResolve,
       "unresolvable proxy name"},
      {facts(CURLE_COULDNT_CONNECT, 0, "Failed to connect", false, 111), Phase::kConnect,
       "refused connection"},
      {facts(CURLE_COULDNT_CONNECT, 0, "Failed to connect", false, 10061), Phase::kConnect,
       "refused connection"},
      {facts(CURLE_COULDNT_CONNECT, 0, "Failed to connect", false, 113), Phase::kConnect,
       "no connection"},
      {facts(CURLE_COULDNT_CONNECT, 0, "Failed to connect", true, 111), Phase::kConnect,
       "proxy down"},
      {facts(CURLE_OPERATION_TIMEDOUT, 0, "Connection timed out", false, 0, false), Phase::kConnect,
       "connection timed out"},
      {facts(CURLE_OPERATION_TIMEDOUT, 0, "Operation timed out", false, 0, true), Phase::kTls,
       "TLS handshake timed out"},
      // OpenSSL's verification results.
      {facts(CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_CERT_HAS_EXPIRED, "problem"), Phase::kTls,
       "expired certificate"},
      {facts(CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "x"),
       Phase::kTls, "untrusted certificate"},
      {facts(CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, "x"),
       Phase::kTls, "untrusted certificate"},
      {facts(CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_CERT_NOT_YET_VALID, "x"), Phase::kTls,
       "certificate not yet valid"},
      // libcurl's own host name check leaves the verification result at 0.
      {facts(CURLE_PEER_FAILED_VERIFICATION, 0,
             "SSL: no alternative certificate subject name matches target host name 'localhost'"),
       Phase::kTls, "name mismatch"},
      // Schannel's texts (Windows), which carry no OpenSSL result.
      {facts(CURLE_PEER_FAILED_VERIFICATION, 0,
             "schannel: SEC_E_UNTRUSTED_ROOT (0x80090325) - The certificate chain was issued by "
             "an authority that is not trusted."),
       Phase::kTls, "untrusted certificate"},
      {facts(CURLE_PEER_FAILED_VERIFICATION, 0,
             "schannel: SEC_E_CERT_EXPIRED (0x80090328) - The received certificate has expired."),
       Phase::kTls, "expired certificate"},
      {facts(CURLE_PEER_FAILED_VERIFICATION, 0,
             "schannel: SEC_E_WRONG_PRINCIPAL (0x80090322) - The target principal name is "
             "incorrect."),
       Phase::kTls, "name mismatch"},
      {facts(CURLE_SSL_CONNECT_ERROR, 0, "schannel: CRYPT_E_REVOKED"), Phase::kTls,
       "revoked certificate"},
      {facts(CURLE_SSL_CONNECT_ERROR, 0, "wrong version number"), Phase::kTls,
       "TLS handshake failed"},
      {facts(CURLE_ABORTED_BY_CALLBACK, 0, "TLS handshake timed out after 10000 milliseconds"),
       Phase::kTls, "TLS handshake timed out"},
      {facts(CURLE_RECV_ERROR, 0, "Connection reset by peer"), Phase::kHttp, "no HTTP answer"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.facts.text);
    doctor::TransportFailure f = doctor::ClassifyFailure(row.facts);
    EXPECT_EQ(f.phase, row.phase);
    EXPECT_EQ(f.kind, row.kind);
    EXPECT_EQ(f.words, row.kind + ": " + row.facts.text);
  }
}

TEST(DoctorProxyTest, RouteFollowsTheVariablesInLibcurlsOrder) {
  using Env = std::map<std::string, std::string>;
  struct Row {
    Env env;
    std::string host;
    std::string proxy, variable, bypass;
  };
  const Row rows[] = {
      {{}, "enroll.example.com", "", "", ""},
      {{{"HTTPS_PROXY", "http://p:3128"}},
       "enroll.example.com",
       "http://p:3128",
       "HTTPS_PROXY",
       ""},
      {{{"https_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://upper:2"}},
       "a.example.com",
       "http://lower:1",
       "https_proxy",
       ""},
      {{{"ALL_PROXY", "http://all:1"}}, "a.example.com", "http://all:1", "ALL_PROXY", ""},
      {{{"https_proxy", ""}, {"all_proxy", "http://all:1"}},
       "a.example.com",
       "http://all:1",
       "all_proxy",
       ""},
      // Only the http variable is set: HTTPS requests go direct.
      {{{"http_proxy", "http://p:3128"}}, "a.example.com", "", "", ""},
      {{{"https_proxy", "http://p:1"}, {"no_proxy", "example.com"}},
       "enroll.example.com",
       "",
       "",
       "example.com"},
      {{{"https_proxy", "http://p:1"}, {"no_proxy", ".example.com"}},
       "example.com",
       "",
       "",
       ".example.com"},
      {{{"https_proxy", "http://p:1"}, {"no_proxy", "ample.com"}},
       "enroll.example.com",
       "http://p:1",
       "https_proxy",
       ""},
      {{{"https_proxy", "http://p:1"}, {"NO_PROXY", "*"}}, "anything", "", "", "*"},
      // no_proxy, once set, hides NO_PROXY.
      {{{"https_proxy", "http://p:1"}, {"no_proxy", "other"}, {"NO_PROXY", "a.example.com"}},
       "a.example.com",
       "http://p:1",
       "https_proxy",
       ""},
      {{{"https_proxy", "http://user:pw@p:1"}},
       "a.example.com",
       "http://***@p:1",
       "https_proxy",
       ""},
  };
  for (const Row& row : rows) {
    auto lookup = [&](std::string_view name) -> std::optional<std::string> {
      auto it = row.env.find(std::string(name));
      if (it == row.env.end()) return std::nullopt;
      return it->second;
    };
    doctor::ProxyRoute route = doctor::RouteFor(row.host, lookup);
    SCOPED_TRACE(row.host + " " + row.proxy);
    EXPECT_EQ(route.proxy, row.proxy);
    EXPECT_EQ(route.variable, row.variable);
    EXPECT_EQ(route.bypass_entry, row.bypass);
  }
}

TEST(DoctorProxyTest, HostAndPortOfAProxyUrl) {
  EXPECT_EQ(doctor::ProxyHostPort("http://proxy.corp:3128")->host, "proxy.corp");
  EXPECT_EQ(doctor::ProxyHostPort("http://proxy.corp:3128")->port, 3128);
  EXPECT_EQ(doctor::ProxyHostPort("proxy.corp")->port, 1080);
  EXPECT_EQ(doctor::ProxyHostPort("http://u:p@[::1]:8080/")->host, "::1");
  EXPECT_EQ(doctor::ProxyHostPort("http://u:p@[::1]:8080/")->port, 8080);
  EXPECT_FALSE(doctor::ProxyHostPort("http://:8080"));
  EXPECT_FALSE(doctor::ProxyHostPort("http://p:99999"));
}

TEST(DoctorOptionsTest, CommandLines) {
  using O = doctor::CommandLine::Outcome;
  struct Row {
    std::vector<std::string> args;
    O outcome;
    bool json;
    std::string bundle;
  };
  const Row rows[] = {
      {{}, O::kRun, false, ""},
      {{"--json"}, O::kRun, true, ""},
      {{"-json", "--bundle", "out.tar.gz"}, O::kRun, true, "out.tar.gz"},
      {{"--bundle=b.tar.gz"}, O::kRun, false, "b.tar.gz"},
      {{"-h"}, O::kHelp, false, ""},
      {{"--help"}, O::kHelp, false, ""},
      {{"--bundle"}, O::kError, false, ""},
      {{"--bundle="}, O::kError, false, ""},
      {{"--json=yes"}, O::kError, false, ""},
      {{"--otp", "x"}, O::kError, false, ""},
      {{"stray"}, O::kError, false, ""},
  };
  for (const Row& row : rows) {
    doctor::CommandLine c = doctor::ParseCommandLine(row.args);
    SCOPED_TRACE(row.args.empty() ? "(none)" : row.args[0]);
    EXPECT_EQ(c.outcome, row.outcome);
    if (row.outcome != O::kRun) continue;
    EXPECT_EQ(c.json, row.json);
    EXPECT_EQ(c.bundle_path, row.bundle);
  }
}

TEST(DoctorRedactTest, LinesThatCouldHoldASecretAreLeftOutAndListed) {
  const std::string text =
      "{\"level\":\"info\",\"msg\":\"Checking connectivity requirements...\"}\n"
      "{\"level\":\"error\",\"msg\":\"Error enrolling machine: invalid OTP\"}\r\n"
      "Authorization: Bearer abc\n"
      "proxy http://user:pa55@proxy:3128 used\n"
      "-----BEGIN RSA PRIVATE KEY-----\n"
      "api_key=123\n"
      "plain line without a line end";
  std::vector<doctor::Omission> omitted;
  std::string kept = doctor::KeepSafeLines("log/x.log", text, omitted);
  EXPECT_EQ(kept,
            "{\"level\":\"info\",\"msg\":\"Checking connectivity requirements...\"}\n"
            "plain line without a line end");
  ASSERT_EQ(omitted.size(), 5u);
  EXPECT_EQ(omitted[0].file, "log/x.log");
  EXPECT_EQ(omitted[0].line, 2u);
  EXPECT_EQ(omitted[0].reason, "may hold the enrollment OTP");
  EXPECT_EQ(omitted[1].reason, "may hold an authorization header");
  EXPECT_EQ(omitted[2].line, 4u);
  EXPECT_EQ(omitted[2].reason, "holds credentials in a URL");
  EXPECT_EQ(omitted[3].reason, "private key material");
  EXPECT_EQ(omitted[4].reason, "may hold an API key");
  EXPECT_EQ(doctor::SecretReason("https://host.example/path@x"), "");
}

TEST(DoctorReportTest, JsonDocumentAndExitStatus) {
  doctor::Report report;
  report.checks.push_back(doctor::Make("a.one", "One", doctor::Outcome::kPass, "fine"));
  doctor::Check failing = doctor::Make("a.two", "Two", doctor::Outcome::kFail, "broken \xff");
  failing.details = {{"address", "127.0.0.1 port 1"}, {"error", "refused connection"}};
  report.checks.push_back(failing);
  report.checks.push_back(doctor::Make("a.three", "Three", doctor::Outcome::kSkip, "not tried"));
  report.checks.push_back(doctor::Make("a.four", "Four", doctor::Outcome::kInfo, "note"));

  auto doc = nlohmann::json::parse(doctor::RenderJson(report, {"1.2.3", "2026-01-02T03:04:05Z"}));
  EXPECT_EQ(doc["tool"], "zorvekagent-doctor");
  EXPECT_EQ(doc["version"], "1.2.3");
  EXPECT_EQ(doc["time"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["summary"],
            nlohmann::json({{"passed", 1}, {"failed", 1}, {"info", 1}, {"skipped", 1}}));
  ASSERT_EQ(doc["checks"].size(), 4u);
  EXPECT_EQ(doc["checks"][1]["id"], "a.two");
  EXPECT_EQ(doc["checks"][1]["status"], "fail");
  EXPECT_EQ(doc["checks"][1]["reason"], "broken \xef\xbf\xbd");
  EXPECT_EQ(doc["checks"][1]["details"]["error"], "refused connection");
  EXPECT_EQ(doc["checks"][2]["status"], "skip");
  EXPECT_EQ(doc["checks"][3]["details"], nlohmann::json::object());
  EXPECT_EQ(doctor::ExitStatus(report), 1);

  std::string text = doctor::RenderText(report);
  EXPECT_NE(text.find("[ OK ] One: fine\n[FAIL] Two: broken"), std::string::npos) << text;
  EXPECT_TRUE(
      text.ends_with("1 of 4 checks failed (1 passed, 1 failed, 1 for information, 1 "
                     "skipped)\n"))
      << text;

  report.checks.erase(report.checks.begin() + 1);
  EXPECT_EQ(doctor::ExitStatus(report), 0);
  EXPECT_TRUE(
      doctor::RenderText(report).ends_with("All checks passed (1 passed, 0 failed, 1 for "
                                           "information, 1 skipped)\n"));
}

}  // namespace
