// The client's transport outcomes as one table, run against the Linux build (libcurl on
// OpenSSL) and against the Windows build under Wine (libcurl on Schannel), both talking to
// the same loopback server (transport_server.cc, started by with_transport_server.sh). Each
// back end must give the same answer, error and number of attempts for every case.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "helpers/http_client.h"
#include "libs/connectivity.h"

namespace {

using namespace std::chrono_literals;
using helpers::Duration;

// The endpoints of the running server, from the info file it wrote.
const std::map<std::string, std::string>& Endpoints() {
  static const std::map<std::string, std::string> endpoints = [] {
    std::map<std::string, std::string> out;
    const char* info = std::getenv("ZORVEK_TRANSPORT_INFO");
    if (info == nullptr) return out;
    std::ifstream in(info);
    std::string name, value;
    while (in >> name >> value) out[name] = value;
    return out;
  }();
  return endpoints;
}

std::string Url(const std::string& endpoint, const std::string& path = "/") {
  auto it = Endpoints().find(endpoint);
  if (it == Endpoints().end() || it->second == "0") return "";
  return "https://localhost:" + it->second + path;
}

// libcurl on Schannel turns ALPN off when it finds itself under Wine, and Wine keeps no
// revocation lists: those two cases need a real Windows machine there.
bool UnderWine() {
  const char* wine = std::getenv("ZORVEK_TEST_UNDER_WINE");
  return wine != nullptr && std::string(wine) == "1";
}

class TransportOutcomes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Endpoints().empty())
        << "ZORVEK_TRANSPORT_INFO names no server info (run through with_transport_server.sh)";
  }
};

// A client whose retry waits are recorded instead of slept, with short limits.
struct RecordingClient {
  helpers::HttpClient client = helpers::ConfigureClientBase();
  std::vector<Duration> waits;
  std::vector<std::string> lines;
  RecordingClient() {
    client.settings.sleep = [this](Duration d) { waits.push_back(d); };
    client.settings.diagnostic = [this](std::string_view l) { lines.emplace_back(l); };
    client.settings.limits.tls_handshake = 1500ms;
    client.settings.limits.total = 3s;
  }
};

TEST_F(TransportOutcomes, EnrollmentClientTable) {
  const std::string mib_header = "Authorization: OTP " + std::string(1 << 20, 'o');
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> headers;
    long status;        // the final answer's status; 0: the call fails
    int attempts;       // attempts made (for a failure, one diagnostic line each)
    const char* error;  // part of the failure's text
  };
  const Case cases[] = {
      {"200", Url("https", "/status/200"), {}, 200, 1, ""},
      {"404 is an answer", Url("https", "/status/404"), {}, 404, 1, ""},
      {"500 is an answer", Url("https", "/status/500"), {}, 500, 1, ""},
      {"redirects are followed", Url("https", "/hop/3"), {}, 200, 1, ""},
      {"too many redirects are final", Url("https", "/hop/11"), {}, 0, 1, "redirect"},
      {"a redirect to clear text is final", Url("https", "/to-http"), {}, 0, 1, "http"},
      {"a refused connection is retried", Url("refused"), {}, 0, 3, ""},
      {"a stalled handshake is retried", Url("silent"), {}, 0, 3, "TLS handshake timed out"},
      {"an answer that is not HTTP is retried", Url("garbage"), {}, 0, 3, ""},
      {"a body cut short is retried", Url("https", "/cut-body"), {}, 0, 3, ""},
      {"an unknown CA is retried", Url("foreign"), {}, 0, 3, ""},
      // Best-effort revocation: a list that cannot be fetched does not fail the connection.
      {"a revocation list out of reach", Url("crl-offline"), {}, 200, 1, ""},
      {"a header refused locally is not retried",
       Url("https", "/status/200"),
       {mib_header},
       0,
       1,
       ""},
      {"a clear-text URL is refused locally", "http://localhost:1/", {}, 0, 1, ""},
      {"a malformed URL is refused locally", "https://local host/", {}, 0, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.url.empty());
    RecordingClient rc;
    auto answer = helpers::Send(rc.client, {"GET", c.url, c.headers, ""});
    if (c.status != 0) {
      ASSERT_TRUE(answer) << answer.error().text;
      EXPECT_EQ(answer->status, c.status);
      EXPECT_TRUE(rc.lines.empty());
      continue;
    }
    ASSERT_FALSE(answer) << "status " << answer->status;
    EXPECT_NE(answer.error().text.find(c.error), std::string::npos) << answer.error().text;
    EXPECT_EQ(rc.lines.size(), static_cast<size_t>(c.attempts));
    EXPECT_EQ(rc.waits.size(), static_cast<size_t>(c.attempts - 1));
    if (!rc.lines.empty()) {
      EXPECT_NE(rc.lines.back().find(c.attempts == 1 ? "not retried" : "giving up"),
                std::string::npos)
          << rc.lines.back();
    }
    // The OTP never reaches a diagnostic line or the error.
    for (const auto& line : rc.lines) EXPECT_EQ(line.find("ooooo"), std::string::npos);
    EXPECT_EQ(answer.error().text.find("ooooo"), std::string::npos);
  }
}

TEST_F(TransportOutcomes, PostCarriesItsBody) {
  RecordingClient rc;
  auto answer = helpers::Send(
      rc.client,
      {"POST", Url("https", "/echo"), {"Content-Type: application/json"}, R"({"machine_id":"m"})"});
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, R"({"machine_id":"m"})");
}

TEST_F(TransportOutcomes, Http2IsBuiltIn) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  EXPECT_NE(info->features & CURL_VERSION_HTTP2, 0) << info->version;
  EXPECT_NE(info->nghttp2_version, nullptr);
  // The client's settings offer HTTP/2; a libcurl without it refuses the setting.
  RecordingClient rc;
  auto answer = helpers::Send(rc.client, {"GET", Url("https", "/status/200"), {}, ""});
  ASSERT_TRUE(answer) << answer.error().text;
}

TEST_F(TransportOutcomes, Http2IsUsedWhenTheServerSelectsIt) {
  if (UnderWine()) GTEST_SKIP() << "libcurl on Schannel offers no ALPN under Wine";
  std::string h2 = Url("h2");
  ASSERT_FALSE(h2.empty()) << "the HTTP/2 server (nghttpd) is not running";
  RecordingClient rc;
  auto answer = helpers::Send(rc.client, {"GET", h2, {}, ""});
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->http_version, 20);
  EXPECT_EQ(answer->body, "over h2\n");
  // An HTTP/1.1-only server gets HTTP/1.1 from the same client.
  auto h1 = helpers::Send(rc.client, {"GET", Url("https", "/status/200"), {}, ""});
  ASSERT_TRUE(h1) << h1.error().text;
  EXPECT_EQ(h1->http_version, 11);
}

// A certificate that its revocation list revokes is refused where the TLS library checks
// revocation (Schannel, best-effort); libcurl on OpenSSL checks none.
TEST_F(TransportOutcomes, RevokedCertificateIsRefusedWhereRevocationIsChecked) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  const bool schannel = info->ssl_version != nullptr &&
                        std::string(info->ssl_version).find("Schannel") != std::string::npos;
  if (schannel && UnderWine()) GTEST_SKIP() << "Wine does not apply revocation lists";
  RecordingClient rc;
  rc.client.settings.max_attempts = 1;
  auto answer = helpers::Send(rc.client, {"GET", Url("revoked"), {}, ""});
  if (schannel) {
    ASSERT_FALSE(answer) << "status " << answer->status;
  } else {
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->status, 200);
  }
}

// The production limits: a server that accepts TCP and never answers the handshake ends the
// attempt after the 10 s of the handshake, not after the 30 s of the connection.
TEST_F(TransportOutcomes, StalledHandshakeEndsAfterTheProductionHandshakeLimit) {
  helpers::HttpClient client = helpers::ConfigureClientBase();
  client.settings.max_attempts = 1;
  client.settings.diagnostic = [](std::string_view) {};
  auto start = std::chrono::steady_clock::now();
  auto answer = helpers::Send(client, {"GET", Url("silent"), {}, ""});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().text.find("TLS handshake timed out after 10000 milliseconds"),
            std::string::npos)
      << answer.error().text;
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 13s);
}

// The connection limit ends when TCP stands: a short connection limit does not cut the
// handshake, which has its own.
TEST_F(TransportOutcomes, ConnectionAndHandshakeLimitsAreSeparate) {
  RecordingClient rc;
  rc.client.settings.max_attempts = 1;
  rc.client.settings.limits.connect = 300ms;
  rc.client.settings.limits.tls_handshake = 1500ms;
  auto start = std::chrono::steady_clock::now();
  auto answer = helpers::Send(rc.client, {"GET", Url("silent"), {}, ""});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().text.find("TLS handshake timed out"), std::string::npos)
      << answer.error().text;
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 4s);
}

TEST_F(TransportOutcomes, ConnectivityProbeTable) {
  struct Case {
    const char* name;
    std::string url;
    bool reached;
    Duration at_most;
  };
  const Case cases[] = {
      // The body is not read: a 200 whose body never comes is reachable at once.
      {"200 with a stalled body", Url("https", "/stall-body"), true, 2s},
      {"200 over HTTP/2 (without ALPN, an h2-only server refuses)", Url("h2"), !UnderWine(), 2s},
      {"404", Url("https", "/status/404"), false, 2s},
      {"redirected to 200", Url("https", "/hop/2"), true, 2s},
      {"not HTTP", Url("garbage"), false, 2s},
      {"unknown CA", Url("foreign"), false, 2s},
      {"stalled handshake", Url("silent"), false, 3s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.url.empty());
    libs::ConnectivityOptions options;
    options.urls = {c.url};
    options.attempts = 1;
    options.handshake_limit = 1500ms;
    options.answer_limit = 10s;
    options.sleep = [](std::chrono::milliseconds) {};
    auto start = std::chrono::steady_clock::now();
    auto result = libs::ConnectivityReqsCheck(options);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.ok, c.reached);
    EXPECT_LT(took, c.at_most);
  }
}

}  // namespace
