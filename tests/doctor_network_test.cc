// Each failure class of the network checks, named correctly against real loopback servers:
// refused connection, unresolvable name, proxy down, untrusted certificate, expired
// certificate, name mismatch, HTTP 503 and clock skew; and the working paths, direct and
// through a real proxy.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "doctor/network_checks.h"
#include "doctor/report.h"
#include "https_server.h"
#include "loopback.h"
#include "platform/platform.h"
#include "test_certs.h"
#include "tools/devca/dev_ca.h"

namespace {

using doctor::Check;
using doctor::Outcome;
using testing_support::CustomHttpsServer;
using testing_support::HttpsServer;
using testing_support::ScopedEnv;

// Short limits: every case ends in a second or two.
doctor::NetworkLimits TestLimits() {
  doctor::NetworkLimits limits;
  limits.resolve = std::chrono::seconds(5);
  limits.connect = std::chrono::seconds(3);
  limits.tls_handshake = std::chrono::seconds(3);
  limits.total = std::chrono::seconds(5);
  return limits;
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// A test server answering GET / with `status` and, unless empty, the given Date header.
std::unique_ptr<HttpsServer> Serving(int status, std::function<std::string()> date) {
  auto server = std::make_unique<HttpsServer>();
  server->server().Get("/", [status, date](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    if (date) res.set_header("Date", date());
    res.set_content("ok", "text/plain");
  });
  server->Start();
  return server;
}

std::unique_ptr<CustomHttpsServer> ServingCert(const std::string& key_pem,
                                               const std::string& cert_pem) {
  auto server = std::make_unique<CustomHttpsServer>(key_pem, cert_pem);
  server->server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  server->Start();
  return server;
}

const Check& Find(const std::vector<Check>& checks, const std::string& id) {
  for (const Check& c : checks) {
    if (c.id == id) return c;
  }
  throw std::runtime_error("no check " + id);
}

std::string Detail(const Check& c, const std::string& key) {
  for (const auto& [k, v] : c.details) {
    if (k == key) return v;
  }
  return "";
}

std::string Dump(const std::vector<Check>& checks) {
  return doctor::RenderText(doctor::Report{checks});
}

// Clears the proxy variables of the test process (libcurl reads them itself), then sets
// the ones a case needs.
class ProxyEnv {
 public:
  explicit ProxyEnv(std::vector<std::pair<std::string, std::string>> set = {}) {
    for (std::string_view name : doctor::kProxyVariables) {
      scopes_.push_back(std::make_unique<ScopedEnv>(std::string(name).c_str(), nullptr));
    }
    for (const auto& [name, value] : set) {
      scopes_.push_back(std::make_unique<ScopedEnv>(name.c_str(), value.c_str()));
    }
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> scopes_;
};

std::vector<Check> RunChecks(const std::string& url) {
  return doctor::CheckService(
      doctor::ServiceTarget{"enroll", "Enrollment API", url}, TestLimits(),
      [](std::string_view name) { return platform::EnvironmentVariable(name); },
      [] { return std::chrono::system_clock::now(); });
}

struct Scenario {
  std::string label;
  // Starts what the case needs (kept alive in `keep`), sets the proxy variables, gives the URL.
  std::function<std::string(std::vector<std::shared_ptr<void>>& keep)> setup;
  std::string failing_id;  // the one check that fails; the ones before it pass
  std::string words;       // the reason starts with these words
  // The checks after the failing one: skipped, unless an answer came (then the clock is
  // still compared, and says so without a verdict when the server sent no Date).
  Outcome after = Outcome::kSkip;
};

std::vector<Scenario> FailureScenarios() {
  using Keep = std::vector<std::shared_ptr<void>>;
  return {
      {"refused connection",
       [](Keep& keep) {
         keep.push_back(std::make_shared<ProxyEnv>());
         return "https://localhost:" + std::to_string(testing_support::FreePort());
       },
       "enroll.connect", "refused connection"},
      {"unresolvable name",
       [](Keep& keep) {
         keep.push_back(std::make_shared<ProxyEnv>());
         return std::string("https://zorvek-doctor-test.invalid");
       },
       "enroll.resolve", "unresolvable name: zorvek-doctor-test.invalid"},
      {"proxy down",
       [](Keep& keep) {
         auto server = Serving(200, nullptr);
         std::string url = server->BaseUrl();
         keep.push_back(std::move(server));
         keep.push_back(std::make_shared<ProxyEnv>(std::vector<std::pair<std::string, std::string>>{
             {"https_proxy", "http://127.0.0.1:" + std::to_string(testing_support::FreePort())}}));
         return url;
       },
       "enroll.connect", "proxy down: no connection to http://127.0.0.1:"},
      {"untrusted certificate",
       [](Keep& keep) {
         keep.push_back(std::make_shared<ProxyEnv>());
         auto other_ca = devca::MakeCa("Inspecting Proxy CA");
         auto cert = devca::MakeServerCert(*other_ca, "localhost", {"localhost"});
         testing_support::GetTestPki();  // the client trusts the test CA only
         auto server = ServingCert(cert->key_pem, cert->cert_pem);
         std::string url = "https://localhost:" + std::to_string(server->port());
         keep.push_back(std::move(server));
         return url;
       },
       "enroll.tls", "untrusted certificate"},
      {"expired certificate",
       [](Keep& keep) {
         keep.push_back(std::make_shared<ProxyEnv>());
         const auto& pki = testing_support::GetTestPki();
         std::string key = testing_support::NewKeyPem();
         std::string cert = testing_support::IssueCertificate(
             pki.ca_key_pem, pki.ca_cert_pem, key,
             {"localhost", {"localhost"}, -30L * 24 * 3600, -24L * 3600});
         auto server = ServingCert(key, cert);
         std::string url = "https://localhost:" + std::to_string(server->port());
         keep.push_back(std::move(server));
         return url;
       },
       "enroll.tls", "expired certificate"},
      {"name mismatch",
       [](Keep& keep) {
         keep.push_back(std::make_shared<ProxyEnv>());
         const auto& pki = testing_support::GetTestPki();
         std::string key = testing_support::NewKeyPem();
         std::string cert = testing_support::IssueCertificate(pki.ca_key_pem, pki.ca_cert_pem, key,
                                                              {"other.test", {"other.test"}});
         auto server = ServingCert(key, cert);
         std::string url = "https://localhost:" + std::to_string(server->port());
         keep.push_back(std::move(server));
         return url;
       },
       "enroll.tls", "name mismatch"},
      {"HTTP 503",
       [](Keep& keep) {
         keep.push_back(std::make_shared<ProxyEnv>());
         auto server = Serving(503, nullptr);
         std::string url = server->BaseUrl();
         keep.push_back(std::move(server));
         return url;
       },
       "enroll.http", "HTTP 503 Service Unavailable for GET https://localhost:", Outcome::kInfo},
      {"clock skew",
       [](Keep& keep) {
         keep.push_back(std::make_shared<ProxyEnv>());
         auto server = Serving(200, [] {
           return HttpDate(std::chrono::system_clock::now() + std::chrono::hours(1));
         });
         std::string url = server->BaseUrl();
         keep.push_back(std::move(server));
         return url;
       },
       "enroll.clock", "clock skew: this machine's clock is 3"},
  };
}

const std::vector<std::string> kOrder = {"enroll.resolve", "enroll.connect", "enroll.tls",
                                         "enroll.http", "enroll.clock"};

TEST(DoctorNetworkTest, EachFailureClassIsNamedAtItsStep) {
  for (const Scenario& s : FailureScenarios()) {
    SCOPED_TRACE(s.label);
    std::vector<std::shared_ptr<void>> keep;
    std::string url = s.setup(keep);
    std::vector<Check> checks = RunChecks(url);
    ASSERT_EQ(checks.size(), kOrder.size()) << Dump(checks);
    bool before = true;
    for (std::size_t i = 0; i < kOrder.size(); ++i) {
      const Check& c = checks[i];
      EXPECT_EQ(c.id, kOrder[i]);
      if (c.id == s.failing_id) {
        EXPECT_EQ(c.outcome, Outcome::kFail) << Dump(checks);
        EXPECT_TRUE(c.reason.starts_with(s.words)) << c.reason;
        before = false;
      } else if (before) {
        EXPECT_EQ(c.outcome, Outcome::kPass) << Dump(checks);
      } else {
        EXPECT_EQ(c.outcome, s.after) << Dump(checks);
      }
    }
    EXPECT_FALSE(before) << "no check failed: " << Dump(checks);
  }
}

TEST(DoctorNetworkTest, RefusedCertificateIsShownWithItsIssuer) {
  ProxyEnv env;
  auto other_ca = devca::MakeCa("Inspecting Proxy CA");
  auto cert = devca::MakeServerCert(*other_ca, "localhost", {"localhost"});
  testing_support::GetTestPki();
  auto server = ServingCert(cert->key_pem, cert->cert_pem);
  auto checks = RunChecks("https://localhost:" + std::to_string(server->port()));
  const Check& tls = Find(checks, "enroll.tls");
  EXPECT_NE(Detail(tls, "issuer").find("Inspecting Proxy CA"), std::string::npos) << Dump(checks);
  EXPECT_NE(tls.reason.find("Inspecting Proxy CA"), std::string::npos) << tls.reason;
  EXPECT_EQ(Detail(tls, "error"), "untrusted certificate");
}

TEST(DoctorNetworkTest, WorkingServiceShowsAddressesCertificateStatusAndClock) {
  ProxyEnv env;
  auto server = Serving(200, [] { return HttpDate(std::chrono::system_clock::now()); });
  auto checks = RunChecks(server->BaseUrl());
  for (const Check& c : checks) EXPECT_EQ(c.outcome, Outcome::kPass) << Dump(checks);
  EXPECT_NE(Detail(Find(checks, "enroll.resolve"), "addresses").find("127.0.0.1"),
            std::string::npos);
  EXPECT_NE(Find(checks, "enroll.connect").reason.find("directly"), std::string::npos);
  const Check& tls = Find(checks, "enroll.tls");
  EXPECT_NE(Detail(tls, "subject").find("localhost"), std::string::npos) << Dump(checks);
  EXPECT_NE(Detail(tls, "issuer").find("Zorvek Test CA"), std::string::npos) << Dump(checks);
  EXPECT_TRUE(Detail(tls, "protocol").starts_with("TLSv1.")) << Dump(checks);
  EXPECT_EQ(Detail(Find(checks, "enroll.http"), "status"), "200");
  const std::string skew = Detail(Find(checks, "enroll.clock"), "skew_seconds");
  EXPECT_TRUE(skew == "0" || skew == "+1" || skew == "-1") << skew;
}

TEST(DoctorNetworkTest, ServerWithoutDateLeavesTheClockUncompared) {
  ProxyEnv env;
  auto server = Serving(200, nullptr);
  auto checks = RunChecks(server->BaseUrl());
  const Check& clock = Find(checks, "enroll.clock");
  EXPECT_EQ(clock.outcome, Outcome::kInfo) << Dump(checks);
  EXPECT_EQ(doctor::ExitStatus(doctor::Report{checks}), 0);
}

TEST(DoctorNetworkTest, ThroughARealProxy) {
  if (!testing_support::TinyProxy::Installed()) GTEST_SKIP() << "tinyproxy is not installed";
  testing_support::TinyProxy proxy;
  ASSERT_TRUE(proxy.Running());
  auto server = Serving(200, nullptr);
  ProxyEnv env({{"HTTPS_PROXY", proxy.Url()}});
  auto checks = RunChecks(server->BaseUrl());
  const Check& connect = Find(checks, "enroll.connect");
  EXPECT_EQ(connect.outcome, Outcome::kPass) << Dump(checks);
  EXPECT_NE(connect.reason.find("connected to the proxy " + proxy.Url()), std::string::npos)
      << connect.reason;
  EXPECT_EQ(Detail(connect, "proxy_variable"), "HTTPS_PROXY");
  EXPECT_EQ(Find(checks, "enroll.http").outcome, Outcome::kPass) << Dump(checks);
  EXPECT_NE(proxy.Log().find("CONNECT"), std::string::npos) << proxy.Log();
}

TEST(DoctorNetworkTest, ProxyThatCannotReachTheServiceIsNotCalledDown) {
  if (!testing_support::TinyProxy::Installed()) GTEST_SKIP() << "tinyproxy is not installed";
  testing_support::TinyProxy proxy;
  ASSERT_TRUE(proxy.Running());
  ProxyEnv env({{"https_proxy", proxy.Url()}});
  auto checks = RunChecks("https://localhost:" + std::to_string(testing_support::FreePort()));
  const Check& connect = Find(checks, "enroll.connect");
  EXPECT_EQ(connect.outcome, Outcome::kFail) << Dump(checks);
  EXPECT_TRUE(connect.reason.starts_with("proxy refused the tunnel")) << connect.reason;
}

TEST(DoctorNetworkTest, NoProxyEntrySendsTheServiceDirect) {
  auto server = Serving(200, nullptr);
  ProxyEnv env({{"https_proxy", "http://127.0.0.1:" + std::to_string(testing_support::FreePort())},
                {"no_proxy", "example.test, localhost"}});
  auto checks = RunChecks(server->BaseUrl());
  const Check& connect = Find(checks, "enroll.connect");
  EXPECT_EQ(connect.outcome, Outcome::kPass) << Dump(checks);
  EXPECT_EQ(Detail(connect, "proxy_bypass"), "no_proxy=localhost");
}

}  // namespace
