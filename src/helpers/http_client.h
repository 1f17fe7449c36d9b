// The HTTP client of the enrollment service calls (and the updater download's User-Agent):
// one value holding the settings, and a request/response call with the retry policy.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "helpers/curl.h"

namespace helpers {

using Duration = std::chrono::milliseconds;
using SleepFunction = std::function<void(Duration)>;

// Time limits of one transfer, kept from a progress callback on every TLS back end: the
// connection phase runs from the start of each request (a redirect starts another) until
// the TCP connection stands (to the server, or to the proxy when one is used); the
// handshake phase from then until TLS is up (a proxy tunnel included).
struct TransferLimits {
  Duration connect{std::chrono::seconds(30)};        // name lookup and TCP connection
  Duration tls_handshake{std::chrono::seconds(10)};  // TCP connected -> TLS established
  Duration total{0};                                 // whole transfer; 0 means none
};

// Settings of a client made by ConfigureClientBase. Tests replace the waits, the random
// jitter, the limits and the diagnostic sink; production keeps the defaults.
struct ClientSettings {
  std::string user_agent;
  int max_attempts = 3;  // the first and two retries
  Duration retry_wait{std::chrono::seconds(15)};
  Duration max_retry_wait{std::chrono::seconds(60)};
  // 120 s per attempt: a slow but working service answers in seconds, while a service that
  // accepts the connection and never answers must not hold the installer forever.
  TransferLimits limits{std::chrono::seconds(30), std::chrono::seconds(10),
                        std::chrono::seconds(120)};
  std::chrono::seconds tcp_keepalive{30};
  long max_redirects = 10;
  // Answers are refusal texts and small JSON documents; anything longer is cut here.
  std::size_t max_body_bytes = 1 << 20;
  SleepFunction sleep;                               // empty: really sleep
  std::function<double()> uniform01;                 // empty: a random value in [0, 1)
  std::function<void(std::string_view)> diagnostic;  // empty: one line on standard error
};

// A client is its settings; each request gets a fresh connection that is closed after the
// answer, so nothing else lives between requests.
struct HttpClient {
  ClientSettings settings;
};

struct HttpRequest {
  std::string method = "GET";  // GET, HEAD, POST, or any other token
  std::string url;
  std::vector<std::string> headers;  // "Name: value" lines besides the client's own
  std::string body;                  // sent with its length announced when non-empty or POST
};

struct HttpResponse {
  long status = 0;
  std::string content_type;  // of the final answer; empty when it had none
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer
  std::string body;                                          // at most max_body_bytes
  bool body_truncated = false;
  std::string url;       // the URL of the final answer after redirects
  int http_version = 0;  // of the final answer: 10, 11 or 20 (HTTP/2)
};

// "GCC v/12.2.0" and the like: the compiler and runtime the installer was built with.
std::string RuntimeToken();

// "ZorvekAgent v/<version>; <runtime token>; (windows,amd64)".
std::string UserAgent();

// A new client with the installer's User-Agent and the production limits and waits.
HttpClient ConfigureClientBase();

// The wait before the retry that follows `failed_before` failed attempts (0 before the second
// attempt): half = min(max, base * 2^k) / 2, plus half * u, raised to at least `base`.
Duration RetryWait(const ClientSettings& settings, int failed_before, double u);

// Sends the request with the retry policy: only attempts that got no HTTP answer are repeated;
// any status is final, and so are a refused redirect and a request that was refused locally
// before anything of it was sent. One diagnostic line per failed attempt; never any header
// text.
[[nodiscard]] zorvek::Result<HttpResponse> Send(const HttpClient& client,
                                                const HttpRequest& request);

// Shared by every client of the system: certificate and host name verification against the
// system's roots (or the platform's CA override of test builds), best-effort revocation,
// HTTPS only (redirects included), proxies from the environment, redirects followed up to
// `max_redirects`. A refused setting fails the transfer (CurlEasy::Require).
void ApplyTlsAndRouting(CurlEasy& easy, long max_redirects);

// Runs the transfer within the limits. Errors carry libcurl's text, or ours for the
// connection and handshake limits.
[[nodiscard]] zorvek::Status PerformWithLimits(CurlEasy& easy, const TransferLimits& limits);

// Takes one header line as libcurl hands it over (line end included): "Name: value" is
// added to `headers`, a status line ("HTTP/...") starts a new answer and empties them.
void CollectHeaderLine(std::string_view line,
                       std::vector<std::pair<std::string, std::string>>& headers);

// application/json, text/json, */*+json and */json-* (any case, parameters allowed).
bool IsJsonContentType(std::string_view content_type);

// The text without leading and trailing white space (ASCII and Unicode spaces).
std::string TrimSpace(std::string_view text);

}  // namespace helpers
