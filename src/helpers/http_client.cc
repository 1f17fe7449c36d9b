#include "helpers/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <thread>

#include "environments/environments.h"
#include "helpers/curl_options.h"
#include "libs/ascii.h"
#include "platform/platform.h"

namespace helpers {
namespace {

bool HasHeader(const std::vector<std::string>& headers, std::string_view name) {
  std::string want = libs::LowerAscii(name) + ":";
  for (const auto& line : headers) {
    if (libs::LowerAscii(line.substr(0, want.size())) == want) return true;
  }
  return false;
}

// What the write and header callbacks fill during one attempt.
struct Collector {
  HttpResponse* response;
  std::size_t cap;
  CURL* easy = nullptr;
  // Request bytes sent when the latest status line arrived: more sent since then means a
  // request went out that got no answer.
  long sent_at_answer = 0;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collector*>(user);
  std::size_t n = size * count;
  std::size_t room = c->cap - std::min(c->cap, c->response->body.size());
  if (n > room) {
    c->response->body.append(data, room);
    c->response->body_truncated = true;
    return 0;  // stop reading: the rest is not wanted
  }
  c->response->body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collector*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer (a redirect hop) begins: remember how much had been sent by then.
    long sent = 0;
    if (curl_easy_getinfo(c->easy, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK) {
      c->sent_at_answer = sent;
    }
  }
  CollectHeaderLine(line, c->response->headers);
  return size * count;
}

// Keeps the connection and handshake limits of each connection a transfer makes (redirects
// make several), from the transfer's own progress: a new local port is a TCP connection that
// stands; the connect time or the pre-transfer time moving means the connection is ready
// (this libcurl reports the connect time only once TLS is up too). Nothing here depends on
// the TLS back end.
struct ConnectWatch {
  CURL* easy = nullptr;
  TransferLimits limits;
  enum class Phase { kConnecting, kHandshaking, kReady } phase = Phase::kConnecting;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  long hop = 0;
  // Values seen at the previous call, and at the start of the current request.
  long port = 0, port_at_start = 0;
  curl_off_t ready = 0, ready_at_start = 0;
  std::optional<std::string> expired;

  template <class T>
  T Info(CURLINFO what) const {
    T value{};
    if (curl_easy_getinfo(easy, what, &value) != CURLE_OK) return T{};
    return value;
  }

  bool Check() {
    auto now = std::chrono::steady_clock::now();
    long hop_now = Info<long>(CURLINFO_REDIRECT_COUNT);
    long port_now = Info<long>(CURLINFO_LOCAL_PORT);
    curl_off_t ready_now =
        Info<curl_off_t>(CURLINFO_CONNECT_TIME_T) + Info<curl_off_t>(CURLINFO_PRETRANSFER_TIME_T);
    if (hop_now != hop) {  // a redirect is followed: a new request, a new connection
      hop = hop_now;
      phase = Phase::kConnecting;
      since = now;
      port_at_start = port;
      ready_at_start = ready;
    }
    port = port_now;
    ready = ready_now;
    if (phase != Phase::kReady && ready_now != ready_at_start) {
      phase = Phase::kReady;
    } else if (phase == Phase::kConnecting && port_now != 0 && port_now != port_at_start) {
      phase = Phase::kHandshaking;
      since = now;
    }
    if (phase == Phase::kConnecting && now - since > limits.connect) {
      expired =
          "Connection timed out after " + std::to_string(limits.connect.count()) + " milliseconds";
    } else if (phase == Phase::kHandshaking && now - since > limits.tls_handshake) {
      expired = "TLS handshake timed out after " + std::to_string(limits.tls_handshake.count()) +
                " milliseconds";
    }
    return expired.has_value();
  }
};

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<ConnectWatch*>(user)->Check() ? 1 : 0;
}

// Failures libcurl reports for a request it refused to make: a malformed or unsupported URL
// (also a redirect to a scheme we refuse), an option or a header it could not take (a 1 MiB
// header is "Out of memory" before the request is sent), a CA file it cannot read.
bool LocalCode(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_FAILED_INIT:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_READ_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
      return true;
    default:
      return false;
  }
}

// Whether a failed attempt is repeated: only when it got no HTTP answer. Final are a chain
// of redirects that is too long or leads where we do not go (answers came), and a failure
// that libcurl made locally before any byte of the request went out. The same local code
// after a request was sent is the server's doing: an answer that is not HTTP at all is
// "Received HTTP/0.9 when not allowed", and is retried like any attempt without an answer.
bool Retryable(const CurlEasy& easy, long sent_at_answer) {
  if (easy.RefusedSetting()) return false;
  auto code = static_cast<CURLcode>(easy.LastCode());
  if (code == CURLE_TOO_MANY_REDIRECTS) return false;
  if (!LocalCode(code)) return true;
  long sent = 0;
  if (curl_easy_getinfo(easy.get(), CURLINFO_REQUEST_SIZE, &sent) != CURLE_OK) return false;
  return sent > sent_at_answer;
}

double DefaultUniform01() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

struct Attempt {
  zorvek::Result<HttpResponse> result;
  bool retryable = false;
};

Attempt RunOnce(const HttpClient& client, const HttpRequest& request) {
  const ClientSettings& s = client.settings;
  auto made = CurlEasy::Make();
  if (!made) return {std::unexpected(made.error()), false};
  CurlEasy& easy = *made;
  CURL* h = easy.get();

  HttpResponse response;
  Collector collector{&response, s.max_body_bytes, h};
  SetOption(easy, CURLOPT_URL, request.url.c_str());
  SetOption(easy, CURLOPT_PATH_AS_IS, 1L);  // the path goes out exactly as formed
  SetOption(easy, CURLOPT_USERAGENT, s.user_agent.c_str());
  SetOption(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  SetOption(easy, CURLOPT_FORBID_REUSE, 1L);
  SetOption(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  SetOption(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.tcp_keepalive.count()));
  SetOption(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(s.tcp_keepalive.count()));
  ApplyTlsAndRouting(easy, s.max_redirects);
  SetOption(easy, CURLOPT_WRITEFUNCTION, OnBody);
  SetOption(easy, CURLOPT_WRITEDATA, &collector);
  SetOption(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  SetOption(easy, CURLOPT_HEADERDATA, &collector);

  const bool with_body = request.method == "POST" || !request.body.empty();
  if (request.method == "GET") {
    SetOption(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    SetOption(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    SetOption(easy, CURLOPT_POST, 1L);
  } else {
    SetOption(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (with_body) {
    SetOption(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    SetOption(easy, CURLOPT_POSTFIELDS, request.body.data());
  }

  for (const auto& line : request.headers) easy.AddHeader(line);
  // Every answer ends its connection; no connection is kept for another request.
  easy.AddHeader("Connection: close");
  // The body goes at once with its length; no "Expect: 100-continue" round trip.
  if (with_body) easy.AddHeader("Expect:");
  // libcurl would label a body as a form; a body the caller did not type stays untyped.
  if (with_body && !HasHeader(request.headers, "Content-Type")) easy.AddHeader("Content-Type:");

  zorvek::Status done = PerformWithLimits(easy, s.limits);
  long status = easy.ResponseCode();
  if (!done) {
    // A body cut at the cap is not a failure: the answer and its start are here.
    if (!(response.body_truncated && status != 0)) {
      return {std::unexpected(done.error()), Retryable(easy, collector.sent_at_answer)};
    }
  }
  response.status = status;
  char* type = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) {
    response.content_type = type;
  }
  char* url = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) {
    response.url = url;
  }
  long version = 0;
  if (curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version) == CURLE_OK) {
    response.http_version = version == CURL_HTTP_VERSION_2_0   ? 20
                            : version == CURL_HTTP_VERSION_1_1 ? 11
                            : version == CURL_HTTP_VERSION_1_0 ? 10
                                                               : 0;
  }
  return {std::move(response), false};
}

}  // namespace

std::string RuntimeToken() {
#if defined(__clang__)
  return "Clang v/" + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) +
         "." + std::to_string(__clang_patchlevel__);
#elif defined(__GNUC__)
  return "GCC v/" + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
         std::to_string(__GNUC_PATCHLEVEL__);
#elif defined(_MSC_FULL_VER)
  return "MSVC v/" + std::to_string(_MSC_FULL_VER);
#else
  return "C++ v/" + std::to_string(__cplusplus);
#endif
}

std::string UserAgent() {
  return "ZorvekAgent v/" + std::string(environments::AGENT_SHORT_SHA) + "; " + RuntimeToken() +
         "; (windows,amd64)";
}

HttpClient ConfigureClientBase() {
  HttpClient client;
  client.settings.user_agent = UserAgent();
  return client;
}

Duration RetryWait(const ClientSettings& s, int failed_before, double u) {
  Duration grown = s.retry_wait;
  for (int i = 0; i < failed_before && grown < s.max_retry_wait; ++i) grown *= 2;
  Duration half = std::min(s.max_retry_wait, grown) / 2;
  auto wait = half + Duration(static_cast<Duration::rep>(static_cast<double>(half.count()) * u));
  return std::max(wait, s.retry_wait);
}

void ApplyTlsAndRouting(CurlEasy& easy, long max_redirects) {
  SetOption(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  SetOption(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  easy.ApplyTlsTrust();
  // HTTPS only, also after a redirect: a Location never downgrades us to clear text.
  SetOption(easy, CURLOPT_PROTOCOLS_STR, "https");
  SetOption(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  SetOption(easy, CURLOPT_FOLLOWLOCATION, 1L);
  SetOption(easy, CURLOPT_MAXREDIRS, max_redirects);
  // A proxy's "200 Connection established" is not the server's answer: header callbacks
  // see the server's answers only.
  SetOption(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // No CURLOPT_PROXY: libcurl takes https_proxy/HTTPS_PROXY and no_proxy/NO_PROXY from the
  // environment itself.
}

zorvek::Status PerformWithLimits(CurlEasy& easy, const TransferLimits& limits) {
  // libcurl's own connect limit covers both phases together; it stays as a backstop behind
  // the watch, which keeps each phase to its own limit.
  SetOption(easy, CURLOPT_CONNECTTIMEOUT_MS,
            static_cast<long>((limits.connect + limits.tls_handshake).count()));
  SetOption(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  ConnectWatch watch;
  watch.easy = easy.get();
  watch.limits = limits;
  SetOption(easy, CURLOPT_XFERINFOFUNCTION, OnProgress);
  SetOption(easy, CURLOPT_XFERINFODATA, &watch);
  SetOption(easy, CURLOPT_NOPROGRESS, 0L);
  // Short polls, so that the progress callback runs at least every 100 ms.
  zorvek::Status done = easy.PerformWatched(nullptr);
  curl_easy_setopt(easy.get(), CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_XFERINFOFUNCTION, nullptr);
  curl_easy_setopt(easy.get(), CURLOPT_XFERINFODATA, nullptr);
  if (!done && watch.expired) return zorvek::Fail(*watch.expired);
  return done;
}

zorvek::Result<HttpResponse> Send(const HttpClient& client, const HttpRequest& request) {
  const ClientSettings& s = client.settings;
  auto say = [&](std::string_view line) {
    if (s.diagnostic) {
      s.diagnostic(line);
    } else {
      (void)platform::WriteStderr(std::string(line) + "\n");
    }
  };
  const int attempts = std::max(1, s.max_attempts);
  for (int attempt = 1;; ++attempt) {
    Attempt a = RunOnce(client, request);
    if (a.result) return a.result;
    // The line names method, URL, attempt and libcurl's text; request headers never appear.
    std::string line = request.method + " " + request.url + " attempt " + std::to_string(attempt) +
                       " of " + std::to_string(attempts) + " failed: " + a.result.error().text;
    if (!a.retryable || attempt >= attempts) {
      line += a.retryable ? "; giving up after " + std::to_string(attempt) + " attempt(s)"
                          : "; not retried";
      say(line);
      return zorvek::Fail(request.method + " \"" + request.url + "\"", a.result.error());
    }
    Duration wait = RetryWait(s, attempt - 1, s.uniform01 ? s.uniform01() : DefaultUniform01());
    line += "; retrying in " + std::to_string(wait.count()) + " ms";
    say(line);
    if (s.sleep) {
      s.sleep(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  }
}

void CollectHeaderLine(std::string_view line,
                       std::vector<std::pair<std::string, std::string>>& headers) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    headers.clear();  // a new answer (redirect hop or proxy tunnel) begins
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
}

bool IsJsonContentType(std::string_view content_type) {
  std::string value = libs::LowerAscii(content_type);
  std::string_view v(value);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  std::size_t end = v.find(';');
  std::string_view media = v.substr(0, end);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  std::size_t slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = media.substr(0, slash);
  std::string_view subtype = media.substr(slash + 1);
  if (type != "application" && type != "text") return false;
  return subtype == "json" || subtype.ends_with("+json") || subtype.starts_with("json-");
}

std::string TrimSpace(std::string_view text) {
  // Length of the white-space character at `pos` (0 when there is none): ASCII blanks and
  // control spaces, and the Unicode spaces in their UTF-8 form.
  auto space_at = [&](std::size_t pos) -> std::size_t {
    auto b = [&](std::size_t i) {
      return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
    };
    unsigned c = b(pos);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    if (c == 0xc2 && (b(pos + 1) == 0x85 || b(pos + 1) == 0xa0)) return 2;
    if (c == 0xe1 && b(pos + 1) == 0x9a && b(pos + 2) == 0x80) return 3;  // U+1680
    if (c == 0xe2 && b(pos + 1) == 0x80) {
      unsigned d = b(pos + 2);
      if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf) return 3;
    }
    if (c == 0xe2 && b(pos + 1) == 0x81 && b(pos + 2) == 0x9f) return 3;  // U+205F
    if (c == 0xe3 && b(pos + 1) == 0x80 && b(pos + 2) == 0x80) return 3;  // U+3000
    return 0;
  };
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t n = space_at(begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back over one character: a space ends here when one starts 1 to 3 bytes back.
    std::size_t n = 0;
    for (std::size_t len = 1; len <= 3 && len <= end - begin; ++len) {
      if (space_at(end - len) == len) {
        n = len;
        break;
      }
    }
    if (n == 0) break;
    end -= n;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace helpers
