#include "helpers/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <thread>

#include "environments/environments.h"
#include "platform/platform.h"

namespace helpers {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool HasHeader(const std::vector<std::string>& headers, std::string_view name) {
  std::string want = Lower(name) + ":";
  for (const auto& line : headers) {
    if (Lower(line.substr(0, want.size())) == want) return true;
  }
  return false;
}

// What the write and header callbacks fill during one attempt.
struct Collector {
  HttpResponse* response;
  std::size_t cap;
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
  CollectHeaderLine(std::string_view(data, size * count), c->response->headers);
  return size * count;
}

// Watches the TLS handshake of each connection the transfer makes (redirects make several).
// libcurl asks for the TLS context once the TCP connection (or the proxy tunnel) stands,
// right before the handshake; the handshake is over when the app-connect time moves.
struct HandshakeWatch {
  CURL* easy = nullptr;
  Duration limit{};
  curl_off_t appconnect_at_start = 0;
  bool pending = false;
  std::chrono::steady_clock::time_point since;

  curl_off_t AppConnect() const {
    curl_off_t t = 0;
    curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &t);
    return t;
  }
  void Started() {
    pending = true;
    since = std::chrono::steady_clock::now();
    appconnect_at_start = AppConnect();
  }
  bool Expired() {
    if (pending && AppConnect() != appconnect_at_start) pending = false;
    return pending && std::chrono::steady_clock::now() - since > limit;
  }
};

CURLcode OnTlsContext(CURL*, void*, void* user) {
  static_cast<HandshakeWatch*>(user)->Started();
  return CURLE_OK;
}

bool Retryable(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:  // the request itself is wrong
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_TOO_MANY_REDIRECTS:  // answers came, the chain is just too long
      return false;
    default:
      return true;
  }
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
  Collector collector{&response, s.max_body_bytes};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // the path goes out exactly as formed
  curl_easy_setopt(h, CURLOPT_USERAGENT, s.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.tcp_keepalive.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(s.tcp_keepalive.count()));
  ApplyTlsAndRouting(easy, s.max_redirects);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &collector);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &collector);

  const bool with_body = request.method == "POST" || !request.body.empty();
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (with_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  }

  for (const auto& line : request.headers) easy.AddHeader(line);
  // Every answer ends its connection; no connection is kept for another request.
  easy.AddHeader("Connection: close");
  // The body goes at once with its length; no "Expect: 100-continue" round trip.
  if (with_body) easy.AddHeader("Expect:");
  // libcurl would label a body as a form; a body the caller did not type stays untyped.
  if (with_body && !HasHeader(request.headers, "Content-Type")) easy.AddHeader("Content-Type:");

  zorvek::Status done = PerformWithLimits(easy, s.limits);
  bool easy_retryable = Retryable(static_cast<CURLcode>(easy.LastCode()));
  long status = easy.ResponseCode();
  if (!done) {
    // A body cut at the cap is not a failure: the answer and its start are here.
    if (!(response.body_truncated && status != 0)) {
      return {std::unexpected(done.error()), easy_retryable};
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
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  easy.ApplyTlsTrust();
  // HTTPS only, also after a redirect: a Location never downgrades us to clear text.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, max_redirects);
  // No CURLOPT_PROXY: libcurl takes https_proxy/HTTPS_PROXY and no_proxy/NO_PROXY from the
  // environment itself.
}

zorvek::Status PerformWithLimits(CurlEasy& easy, const TransferLimits& limits) {
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  HandshakeWatch watch;
  watch.easy = h;
  watch.limit = limits.tls_handshake;
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnTlsContext);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &watch);
  zorvek::Status done = easy.PerformWatched([&]() -> std::optional<std::string> {
    if (!watch.Expired()) return std::nullopt;
    return "TLS handshake timed out after " + std::to_string(limits.tls_handshake.count()) +
           " milliseconds";
  });
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, nullptr);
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
  std::string value = Lower(content_type);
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
