/*
 * Tests ConnectivityReqsCheck, which requests each configured URL over HTTPS and reports ok only
 * when every one answers with status 200, otherwise listing the URLs that failed. Failed attempts
 * are retried after waits of 10, 20, 30 and 40 seconds, taken through an injected sleep. The
 * options also set the attempt count and the answer and handshake time limits. Tests start local
 * HTTPS servers with certificates from the test CA, or use ports with no server behind them.
 */
#include "libs/connectivity.h"

#include <gtest/gtest.h>

#include <atomic>

#include "https_server.h"
#include "loopback.h"
#include "tools/devca/dev_ca.h"

namespace {

using namespace std::chrono_literals;
using testing_support::HttpsServer;

struct Probe {
  libs::ConnectivityOptions options;
  std::vector<std::chrono::milliseconds> waits;
  // Replacing sleep with a recorder makes retries instant and lets tests compare the exact waits.
  // The lambda captures this, so a Probe must not move while the check runs.
  Probe(std::vector<std::string> urls) {
    options.urls = std::move(urls);
    options.sleep = [this](std::chrono::milliseconds d) { waits.push_back(d); };
  }
};

// A localhost URL on a port from FreePort, with no server started on it.
std::string DeadUrl(std::string_view path) {
  return "https://localhost:" + std::to_string(testing_support::FreePort()) + std::string(path);
}

TEST(ConnectivityTest, ProductionListIsTheEnrollmentApiThenTheDistributionSite) {
  EXPECT_EQ(libs::ConnectivityProbeUrls(),
            (std::vector<std::string>{
                "https://localhost:" + std::to_string(ZORVEK_E2E_ENROLL_PORT),
                "https://localhost:" + std::to_string(ZORVEK_E2E_DIST_PORT) + "/"}));
}

TEST(ConnectivityTest, BothReachableCostsTwoRequestsAndNoWait) {
  HttpsServer server;
  std::vector<std::string> targets;
  std::mutex mu;
  // The probe sends no Authorization header, and its User-Agent lacks the agent's name. The 1 MiB
  // body goes unread, so only the status matters.
  server.server().Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    targets.push_back(req.target);
    EXPECT_FALSE(req.has_header("Authorization"));
    EXPECT_EQ(req.get_header_value("User-Agent").find("ZorvekAgent"), std::string::npos);
    res.set_content(std::string(1 << 20, 'p'), "text/html");  // not read
  });
  server.Start();
  Probe p({server.BaseUrl(), server.BaseUrl() + "/"});
  auto result = libs::ConnectivityReqsCheck(p.options);
  EXPECT_TRUE(result.ok);
  EXPECT_TRUE(result.failed.empty());
  EXPECT_TRUE(p.waits.empty());
  // The first URL has no path, so it is requested as /; each URL costs a single request.
  EXPECT_EQ(targets, (std::vector<std::string>{"/", "/"}));
}

TEST(ConnectivityTest, BothUnreachableWaitTwoHundredSeconds) {
  std::string enroll = DeadUrl(""), dist = DeadUrl("/");
  Probe p({enroll, dist});
  auto result = libs::ConnectivityReqsCheck(p.options);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.failed, (std::vector<std::string>{enroll, dist}));
  // Each unreachable URL waits 10 + 20 + 30 + 40 = 100 s, and the two URLs are retried one after
  // the other, giving 200 s.
  std::vector<std::chrono::milliseconds> want = {10s, 20s, 30s, 40s, 10s, 20s, 30s, 40s};
  EXPECT_EQ(p.waits, want);
  std::chrono::milliseconds total{0};
  for (auto w : p.waits) total += w;
  EXPECT_EQ(total, 200s);
}

TEST(ConnectivityTest, OnlyStatus200CountsAndOnlyTheFailingUrlIsListed) {
  HttpsServer server;
  std::atomic<int> flaky = 0;
  server.server().Get("/",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  server.server().Get("/no-content/",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server.server().Get("/moved/", [](const httplib::Request&, httplib::Response& res) {
    res.status = 301;  // without Location: not followed, not 200
  });
  server.server().Get("/redirect/", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/", 302);
  });
  server.server().Get("/flaky/", [&](const httplib::Request&, httplib::Response& res) {
    res.status = ++flaky <= 3 ? 503 : 200;
  });
  server.Start();
  std::string base = server.BaseUrl();
  // The first URL, the root, answers 200 in every case, so only dist can fail. Statuses 204 and
  // 301 without Location fail after all retries, and a 302 to / is followed and counts. flaky
  // answers 503 three times, costing waits of 10, 20 and 30 s before the fourth attempt succeeds.
  struct Case {
    std::string dist;
    bool ok;
    std::vector<std::chrono::milliseconds> waits;
  } cases[] = {
      {base + "/no-content/", false, {10s, 20s, 30s, 40s}},
      {base + "/moved/", false, {10s, 20s, 30s, 40s}},
      {base + "/redirect/", true, {}},
      {base + "/flaky/", true, {10s, 20s, 30s}},
  };
  for (const auto& c : cases) {
    Probe p({base, c.dist});
    auto result = libs::ConnectivityReqsCheck(p.options);
    EXPECT_EQ(result.ok, c.ok) << c.dist;
    EXPECT_EQ(result.failed, c.ok ? std::vector<std::string>{} : std::vector<std::string>{c.dist});
    EXPECT_EQ(p.waits, c.waits) << c.dist;
  }
}

TEST(ConnectivityTest, SilentSiteIsCutByTheAnswerLimit) {
  HttpsServer server;
  std::atomic<bool> release = false;
  server.server().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    // The handler stalls up to 5 s (250 × 20 ms) unless released, so only the 300 ms answer limit
    // can end the first request. The silent listener does not answer, leaving the handshake limit
    // to end the second.
    for (int i = 0; i < 250 && !release; ++i) std::this_thread::sleep_for(20ms);
    res.status = 200;
  });
  server.Start();
  testing_support::SilentListener silent;
  Probe p({server.BaseUrl(), "https://localhost:" + std::to_string(silent.port()) + "/"});
  p.options.attempts = 1;
  p.options.answer_limit = 300ms;
  p.options.handshake_limit = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto result = libs::ConnectivityReqsCheck(p.options);
  auto took = std::chrono::steady_clock::now() - start;
  // Released after the check so the server thread can finish its handler before the server is
  // destroyed.
  release = true;
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.failed.size(), 2u);
  // Well under the handler's 5 s stall, which shows the limits cut both requests instead of
  // waiting them out.
  EXPECT_LT(took, 3s);
}

TEST(ConnectivityTest, UntrustedCertificateIsUnreachable) {
  auto ca = devca::MakeCa("Unknown CA");
  ASSERT_TRUE(ca);
  auto cert = devca::MakeServerCert(*ca, "localhost", {"localhost"});
  ASSERT_TRUE(cert);
  // The server's certificate chains to a CA outside the test CA, so the handshake fails and the
  // URL counts as unreachable.
  testing_support::GetTestPki();  // trust the test CA only
  testing_support::CustomHttpsServer server(cert->key_pem, cert->cert_pem);
  server.server().Get("/",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  server.Start();
  Probe p({"https://localhost:" + std::to_string(server.port())});
  p.options.attempts = 1;
  EXPECT_FALSE(libs::ConnectivityReqsCheck(p.options).ok);
}

}  // namespace
