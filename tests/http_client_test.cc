/*
 * Checks the HTTP client helpers: Send against local HTTPS servers for the body and headers, final
 * statuses, retries, redirects, time limits, certificate checks, the proxy and the body cap, plus
 * the pure helpers RetryWait, IsJsonContentType, TrimSpace and UserAgent. RecordingClient swaps
 * the sleep and diagnostic callbacks, so retry waits and log lines are collected without real
 * delays. Gate blocks a server handler to play a server that never answers. Servers count their
 * hits with atomics because handlers run on server threads.
 */
#include "helpers/http_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>

#include "helpers/curl_options.h"
#include "https_server.h"
#include "loopback.h"
#include "tools/devca/dev_ca.h"

namespace {

using helpers::Duration;
using helpers::HttpClient;
using helpers::HttpRequest;
using testing_support::HttpsServer;
using namespace std::chrono_literals;

// A client whose waits are recorded instead of slept, and whose diagnostics are kept.
struct RecordingClient {
  // Starts from ConfigureClientBase, so the user agent and limits are the configured defaults; the
  // constructor overrides only the two callbacks.
  HttpClient client = helpers::ConfigureClientBase();
  std::vector<Duration> waits;
  std::vector<std::string> lines;
  RecordingClient() {
    // Both lambdas capture this, so a RecordingClient must stay where it was built; after a copy
    // or move the callbacks would still write into the old object.
    client.settings.sleep = [this](Duration d) { waits.push_back(d); };
    client.settings.diagnostic = [this](std::string_view l) { lines.emplace_back(l); };
  }
};

// Holds a handler until released (or until a few seconds passed) to play a silent server.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock lock(m);
    // The predicate re-checks open after spurious wakeups, and the 5 s bound frees the handler
    // even if a test fails before calling Open.
    cv.wait_for(lock, 5s, [this] { return open; });
  }
  void Open() {
    {
      // open is set under the mutex, so a waiter cannot check the predicate and go to sleep
      // between the change and the notify.
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(HttpClientTest, UserAgentNamesVersionRuntimeAndPlatform) {
  std::string ua = helpers::UserAgent();
  // The expected form is the version, then the compiler as GCC or Clang with a three-part version,
  // then the platform pair in parentheses.
  EXPECT_TRUE(std::regex_match(
      ua,
      std::regex(
          R"(ZorvekAgent v/1\.15\.6-quality\.1; (GCC|Clang) v/\d+\.\d+\.\d+; \(windows,amd64\))")))
      << ua;
  EXPECT_EQ(helpers::ConfigureClientBase().settings.user_agent, ua);
}

TEST(HttpClientTest, RetryWaitsFollowTheJitterFormula) {
  // In the table, the expected waits equal half of min(15 s × 2^k, 60 s) plus u times that half,
  // never below 15 s. For example, k=1 and u=0.5 give 15 s + 7.5 s = 22.5 s, and k=1 and u=0.9999
  // give 29.9985 s, kept as 29998 ms.
  helpers::ClientSettings s;  // 15 s base, 60 s cap
  struct Case {
    int k;
    double u;
    Duration want;
  } cases[] = {
      {0, 0.0, 15s}, {0, 0.999, 15s},  // 7.5 s + jitter stays below 15 s: raised
      {1, 0.0, 15s}, {1, 0.5, 22500ms}, {1, 0.9999, 29998ms},
      {2, 0.0, 30s}, {2, 0.5, 45s},     {5, 0.0, 30s},  // capped at 60 s / 2
  };
  for (const auto& c : cases) {
    // RetryWait takes the random share u as an argument, so the formula is checked without chance.
    EXPECT_EQ(helpers::RetryWait(s, c.k, c.u), c.want) << "k=" << c.k << " u=" << c.u;
  }
}

TEST(HttpClientTest, PostCarriesExactBodyWithLengthAndTheClientHeaders) {
  HttpsServer server;
  httplib::Request seen;
  server.server().Post("/agent/agent/", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req;
    res.status = 201;
  });
  server.Start();
  RecordingClient rc;
  std::string body(3000, 'x');  // above libcurl's threshold for "Expect: 100-continue"
  HttpRequest req{"POST",
                  server.BaseUrl() + "/agent/agent/",
                  {"Authorization: OTP abc", "Content-Type: application/json"},
                  body};
  auto answer = helpers::Send(rc.client, req);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(seen.body, body);
  EXPECT_EQ(seen.get_header_value("Content-Length"), "3000");
  // With a Content-Length and no chunked encoding, the 3000 bytes arrive as one exact body.
  EXPECT_FALSE(seen.has_header("Transfer-Encoding"));
  // No Expect header, so the client does not wait for a 100 Continue before it sends the body.
  EXPECT_FALSE(seen.has_header("Expect"));
  EXPECT_EQ(seen.get_header_value("Connection"), "close");
  EXPECT_EQ(seen.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(seen.get_header_value("Authorization"), "OTP abc");
  EXPECT_EQ(seen.get_header_value("User-Agent"), helpers::UserAgent());
  // A successful send writes no diagnostic line.
  EXPECT_TRUE(rc.lines.empty());
}

TEST(HttpClientTest, StatusesAreFinalAndNeverRetried) {
  HttpsServer server;
  std::atomic<int> hits = 0;
  server.server().Get(R"(/status/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    ++hits;
    res.status = std::stoi(req.matches[1]);
    res.set_content("  reason text \n", "text/plain");
  });
  server.Start();
  // Success, redirect-class, client-error and server-error statuses all count as answers. The 300
  // and 301 answers here carry no Location, so there is nothing to follow.
  for (int status : {200, 204, 299, 300, 301, 404, 500, 503}) {
    RecordingClient rc;
    // hits is reset for each status, so the count of 1 means one request per status and no retry.
    hits = 0;
    auto answer = helpers::Send(
        rc.client, {"GET", server.BaseUrl() + "/status/" + std::to_string(status), {}, ""});
    ASSERT_TRUE(answer) << status << ": " << answer.error().text;
    EXPECT_EQ(answer->status, status);
    EXPECT_EQ(hits, 1) << status;
    EXPECT_TRUE(rc.waits.empty()) << status;
    EXPECT_TRUE(rc.lines.empty()) << status;
  }
}

TEST(HttpClientTest, InterimStatusIsNoAnswer) {
  // 1xx is interim by definition: a server that stops at 199 has not answered.
  HttpsServer server;
  server.server().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 199;
    res.set_content("interim", "text/plain");
  });
  server.Start();
  RecordingClient rc;
  auto answer = helpers::Send(rc.client, {"GET", server.BaseUrl() + "/", {}, ""});
  ASSERT_FALSE(answer);
  // Each failed attempt writes a diagnostic line, unlike the final statuses above.
  EXPECT_FALSE(rc.lines.empty());
}

TEST(HttpClientTest, RefusedConnectionIsTriedThreeTimesWithTheRetryWaits) {
  RecordingClient rc;  // real jitter: the second wait must fall in [15 s, 30 s)
  int port = testing_support::FreePort();
  std::string url = "https://localhost:" + std::to_string(port) + "/agent/agent/";
  auto answer = helpers::Send(rc.client, {"POST", url, {"Authorization: OTP secret-otp"}, "{}"});
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().text.find("POST \"" + url + "\": "), std::string::npos)
      << answer.error().text;
  // Three attempts give two waits, because none follows the last attempt.
  ASSERT_EQ(rc.waits.size(), 2u) << "no wait after the last attempt";
  // The first retry uses k=0, whose wait is 15 s for any u, as the jitter table shows.
  EXPECT_EQ(rc.waits[0], 15s);
  EXPECT_GE(rc.waits[1], 15s);
  EXPECT_LT(rc.waits[1], 30s);
  ASSERT_EQ(rc.lines.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(rc.lines[i].find("attempt " + std::to_string(i + 1) + " of 3"), std::string::npos)
        << rc.lines[i];
    // The OTP in the Authorization header must not appear in any diagnostic line, nor in the error
    // checked below.
    EXPECT_EQ(rc.lines[i].find("secret-otp"), std::string::npos) << rc.lines[i];
  }
  EXPECT_NE(rc.lines[2].find("giving up after 3 attempt(s)"), std::string::npos) << rc.lines[2];
  EXPECT_EQ(answer.error().text.find("secret-otp"), std::string::npos);
}

TEST(HttpClientTest, RedirectsAreFollowedUpToTen) {
  HttpsServer server;
  std::atomic<int> hits = 0;
  server.server().Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    ++hits;
    int left = std::stoi(req.matches[1]);
    if (left == 0) {
      res.set_content("arrived", "text/plain");
    } else {
      // Each hop sends the client one number lower, so /hop/10 takes 10 redirects and 11 requests.
      res.set_redirect("/hop/" + std::to_string(left - 1), 302);
    }
  });
  server.Start();
  RecordingClient rc;
  auto ten = helpers::Send(rc.client, {"GET", server.BaseUrl() + "/hop/10", {}, ""});
  ASSERT_TRUE(ten) << ten.error().text;
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "arrived");
  EXPECT_EQ(ten->url, server.BaseUrl() + "/hop/0");

  hits = 0;
  auto eleven = helpers::Send(rc.client, {"GET", server.BaseUrl() + "/hop/11", {}, ""});
  ASSERT_FALSE(eleven);
  // /hop/11 would need 11 redirects: the client stops after the 11th request, and the too-long
  // chain is an error without a retry.
  EXPECT_EQ(hits, 11) << "one attempt only: answers came, the chain was too long";
  EXPECT_TRUE(rc.waits.empty());
}

TEST(HttpClientTest, SilentServerIsCutByThePerAttemptLimit) {
  HttpsServer server;
  Gate gate;
  std::atomic<int> hits = 0;
  server.server().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    gate.Wait();
    res.set_content("late", "text/plain");
  });
  server.Start();
  RecordingClient rc;
  // Each attempt is cut after 300 ms while the handler would hold it for up to 5 s.
  rc.client.settings.limits.total = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto answer = helpers::Send(rc.client, {"GET", server.BaseUrl() + "/", {}, ""});
  auto took = std::chrono::steady_clock::now() - start;
  // The gate is opened only after Send returns, which frees the blocked handler threads so the
  // server can stop without waiting out the 5 s.
  gate.Open();
  ASSERT_FALSE(answer);
  // The waits are recorded, not slept, so three attempts of about 300 ms stay well under 4 s.
  EXPECT_EQ(hits, 3) << "a missing answer is retried";
  EXPECT_EQ(rc.waits.size(), 2u);
  EXPECT_LT(took, 4s);
}

TEST(HttpClientTest, StalledTlsHandshakeIsCutByTheHandshakeLimit) {
  testing_support::SilentListener silent;
  RecordingClient rc;
  rc.client.settings.max_attempts = 1;
  rc.client.settings.limits.tls_handshake = 1500ms;
  // The test still expects at least 1500 ms, so a total of 0 ms does not cut the attempt; the
  // handshake limit is what ends it.
  rc.client.settings.limits.total = 0ms;
  auto start = std::chrono::steady_clock::now();
  auto answer = helpers::Send(
      rc.client, {"GET", "https://localhost:" + std::to_string(silent.port()) + "/", {}, ""});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().text.find("TLS handshake timed out"), std::string::npos)
      << answer.error().text;
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 5s);
}

TEST(HttpClientTest, RefusedSettingFailsTheTransferBeforeAnythingIsSent) {
  HttpsServer server;
  std::atomic<int> hits = 0;
  server.server().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("reached", "text/plain");
  });
  server.Start();
  auto easy = helpers::CurlEasy::Make();
  ASSERT_TRUE(easy);
  helpers::SetOption(*easy, CURLOPT_URL, (server.BaseUrl() + "/").c_str());
  helpers::ApplyTlsAndRouting(*easy, 10);
  // The refusal is remembered: setting a valid value for the same option afterwards does not clear
  // it, and Perform still fails.
  helpers::SetOption(*easy, CURLOPT_HTTP_VERSION, -1L);  // libcurl refuses this value
  helpers::SetOption(*easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  auto done = easy->Perform();
  ASSERT_FALSE(done);
  EXPECT_TRUE(easy->RefusedSetting());
  EXPECT_EQ(done.error().text.find("libcurl refused the setting CURLOPT_HTTP_VERSION: "), 0u)
      << done.error().text;
  // Perform failed before any request reached the server.
  EXPECT_EQ(hits, 0);
}

TEST(HttpClientTest, CertificatesForAnotherHostOrFromAnotherCaAreRefused) {
  const auto& pki = testing_support::GetTestPki();
  // foreign is signed by a CA the client does not trust; wrong_host is signed by the test CA but
  // names elsewhere.test while the URL uses localhost.
  auto other_ca = devca::MakeCa("Somebody Else CA");
  ASSERT_TRUE(other_ca);
  auto foreign = devca::MakeServerCert(*other_ca, "localhost", {"localhost"});
  auto wrong_host = devca::MakeServerCert({pki.ca_key_pem, pki.ca_cert_pem}, "elsewhere.test",
                                          {"elsewhere.test"});
  ASSERT_TRUE(foreign && wrong_host);
  for (const auto* kc : {&*foreign, &*wrong_host}) {
    testing_support::CustomHttpsServer server(kc->key_pem, kc->cert_pem);
    std::atomic<int> hits = 0;
    server.server().Get("/", [&](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content("must not be reached", "text/plain");
    });
    server.Start();
    RecordingClient rc;
    auto answer = helpers::Send(
        rc.client, {"GET", "https://localhost:" + std::to_string(server.port()) + "/", {}, ""});
    ASSERT_FALSE(answer);
    EXPECT_EQ(hits, 0);
    // Three diagnostic lines mean three attempts.
    EXPECT_EQ(rc.lines.size(), 3u) << "a failed handshake is no answer and is retried";
  }
}

TEST(HttpClientTest, HttpsProxyFromTheEnvironmentIsUsed) {
  if (!testing_support::TinyProxy::Installed()) GTEST_SKIP() << "tinyproxy is not installed";
  HttpsServer server;
  server.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("via proxy", "text/plain");
  });
  server.Start();
  testing_support::TinyProxy proxy;
  ASSERT_TRUE(proxy.Running());
  // The lower-case proxy variable and both no-proxy variables are cleared, so only HTTPS_PROXY
  // decides the route.
  testing_support::ScopedEnv lower("https_proxy", nullptr);
  testing_support::ScopedEnv no_lower("no_proxy", nullptr);
  testing_support::ScopedEnv no_upper("NO_PROXY", nullptr);
  {
    testing_support::ScopedEnv upper("HTTPS_PROXY", proxy.Url().c_str());
    RecordingClient rc;
    auto answer = helpers::Send(rc.client, {"GET", server.BaseUrl() + "/", {}, ""});
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->body, "via proxy");
    // The proxy log shows a CONNECT tunnel to the server's port, so the TLS session ran through
    // the proxy.
    EXPECT_NE(proxy.Log().find("CONNECT localhost:" + std::to_string(server.port())),
              std::string::npos)
        << proxy.Log();
  }
  {
    // A proxy that is not there: the request must fail rather than go direct.
    std::string dead = "http://127.0.0.1:" + std::to_string(testing_support::FreePort());
    testing_support::ScopedEnv upper("HTTPS_PROXY", dead.c_str());
    RecordingClient rc;
    // One attempt is enough to show that the failed proxy is not bypassed.
    rc.client.settings.max_attempts = 1;
    EXPECT_FALSE(helpers::Send(rc.client, {"GET", server.BaseUrl() + "/", {}, ""}));
  }
}

TEST(HttpClientTest, LongBodiesAreCutAtTheCap) {
  HttpsServer server;
  server.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    // 3 MiB with status 500: a non-2xx answer is still returned, with its body cut to 1 MiB and
    // marked as truncated.
    res.set_content(std::string(3 << 20, 'b'), "text/plain");
  });
  server.server().Get("/empty",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  server.Start();
  RecordingClient rc;
  auto big = helpers::Send(rc.client, {"GET", server.BaseUrl() + "/big", {}, ""});
  ASSERT_TRUE(big) << big.error().text;
  EXPECT_EQ(big->status, 500);
  EXPECT_EQ(big->body.size(), 1u << 20);
  EXPECT_TRUE(big->body_truncated);
  auto empty = helpers::Send(rc.client, {"GET", server.BaseUrl() + "/empty", {}, ""});
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_EQ(empty->body, "");
  EXPECT_FALSE(empty->body_truncated);
  EXPECT_TRUE(rc.lines.empty());
}

TEST(HttpClientTest, JsonContentTypes) {
  struct Case {
    const char* type;
    bool json;
  } cases[] = {
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {"text/json", true},
      {"application/problem+json", true},
      {"application/json-seq", true},
      {"application/jsonx", false},
      {"text/plain", false},
      {"application/xml", false},
      {"image/json", false},
      {"", false},
      {"application/json;charset=utf-8", true},
  };
  // As the table shows, matching ignores case and any parameters after ';', with or without a
  // space. It accepts a +json suffix and json-seq, but not jsonx or an image type.
  for (const auto& c : cases) EXPECT_EQ(helpers::IsJsonContentType(c.type), c.json) << c.type;
}

TEST(HttpClientTest, TrimSpaceRemovesAsciiAndUnicodeBlanksAtBothEnds) {
  EXPECT_EQ(helpers::TrimSpace(""), "");
  EXPECT_EQ(helpers::TrimSpace(" \t\r\n "), "");
  EXPECT_EQ(helpers::TrimSpace("\n bad otp \r\n"), "bad otp");
  EXPECT_EQ(helpers::TrimSpace("\xc2\xa0x y\xe3\x80\x80"), "x y");  // NBSP, ideographic space
  EXPECT_EQ(helpers::TrimSpace("\xe2\x80\xa8z\xe2\x80\x8a"), "z");
  EXPECT_EQ(helpers::TrimSpace("caf\xc3\xa9"), "caf\xc3\xa9");  // a letter is kept
  EXPECT_EQ(helpers::TrimSpace("\xff "), "\xff");               // invalid bytes are kept
}

}  // namespace
