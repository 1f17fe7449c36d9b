/*
 * Tests one service end to end and turns the outcome into five checks with ids ending in .resolve,
 * .connect, .tls, .http and .clock. CheckService splits the base URL, picks the proxy route from
 * the environment, resolves either the service host or the proxy host under a time limit, then
 * makes a single GET through libcurl whose callbacks collect the status reason, the Date header
 * and the negotiated TLS protocol. A failure is placed in a phase: checks before it pass, the one
 * at it fails, and the later ones are emitted as skips, so every path returns the five entries in
 * order. When the TLS handshake fails, a second unverified connection may be made only to show the
 * server's certificate.
 */
#include "doctor/network_checks.h"

#include <curl/curl.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "doctor/transport_failure.h"
#include "helpers/curl.h"
#include "helpers/http_client.h"
#include "helpers/http_status.h"
#include "platform/platform.h"

namespace doctor {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

// The 443 holds only in a default-constructed value; SplitUrl always overwrites the port.
struct UrlParts {
  std::string host;
  int port = 443;
};

std::optional<UrlParts> SplitUrl(const std::string& url) {
  struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  struct TextDeleter {
    void operator()(char* p) const { curl_free(p); }
  };
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
  std::unique_ptr<char, TextDeleter> host_owned(host);
  if (curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    return std::nullopt;
  }
  std::unique_ptr<char, TextDeleter> port_owned(port);
  UrlParts out;
  out.host = host;
  if (out.host.size() > 2 && out.host.front() == '[')
    out.host = out.host.substr(1, out.host.size() - 2);
  out.port = std::atoi(port);
  return out;
}

// The system resolver has no time limit of its own: it runs on a thread of its own, which
// is left to finish by itself when the limit passes.
zorvek::Result<std::vector<std::string>> ResolveWithin(const std::string& host,
                                                       std::chrono::milliseconds limit) {
  // Shared by the caller and the resolver thread through shared_ptr, so a thread that finishes
  // after the caller has given up still writes into live memory.
  struct Pending {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    zorvek::Result<std::vector<std::string>> result;
  };
  auto pending = std::make_shared<Pending>();
  std::thread([pending, host] {
    auto result = platform::ResolveHostAddresses(host);
    std::lock_guard lock(pending->mutex);
    pending->result = std::move(result);
    pending->done = true;
    pending->done_cv.notify_all();
  }).detach();
  std::unique_lock lock(pending->mutex);
  // The predicate covers spurious wakeups and a thread that finishes before the wait begins; on
  // timeout the still-running lookup is abandoned, not cancelled.
  if (!pending->done_cv.wait_for(lock, limit, [&] { return pending->done; })) {
    return zorvek::Fail("no answer from the resolver within " +
                        std::to_string(duration_cast<seconds>(limit).count()) + " s");
  }
  // Copied out while the lock is held, since the thread wrote it under the same mutex.
  return pending->result;
}

// {"a", "b"} gives "a, b"; an empty list gives an empty string.
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

struct ServerCertificate {
  std::string subject, issuer, not_before, not_after;
  bool present = false;
};

// CURLINFO_CERTINFO is filled only because CURLOPT_CERTINFO is set on the handle; each line is
// "Key:value" and the text after the colon is kept as it stands. present needs subject or issuer,
// so a chain entry with neither counts as no certificate.
ServerCertificate ReadCertInfo(CURL* h) {
  ServerCertificate cert;
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr ||
      info->num_of_certs < 1) {
    return cert;
  }
  // The first certificate of the chain is the server's own.
  for (curl_slist* item = info->certinfo[0]; item != nullptr; item = item->next) {
    std::string_view line(item->data);
    auto take = [&](std::string_view key, std::string& into) {
      if (line.starts_with(key)) into = std::string(line.substr(key.size()));
    };
    take("Subject:", cert.subject);
    take("Issuer:", cert.issuer);
    take("Start date:", cert.not_before);
    take("Expire date:", cert.not_after);
  }
  cert.present = !cert.subject.empty() || !cert.issuer.empty();
  return cert;
}

void AddCertificateDetails(Check& check, const ServerCertificate& cert) {
  if (!cert.present) return;
  check.details.emplace_back("subject", cert.subject);
  check.details.emplace_back("issuer", cert.issuer);
  check.details.emplace_back("not_before", cert.not_before);
  check.details.emplace_back("not_after", cert.not_after);
}

// Empty when no certificate was read, which is why callers append it only when cert.present holds.
std::string CertificateWords(const ServerCertificate& cert) {
  if (!cert.present) return "";
  return "subject " + cert.subject + "; issuer " + cert.issuer + "; valid " + cert.not_before +
         " to " + cert.not_after;
}

// What one GET of the base URL showed.
struct Probe {
  // Stays false only when no curl handle could be made; setup_error then holds the reason and no
  // other field is set.
  bool performed = false;
  TransportFacts facts;
  bool failed = false;
  // 0 means no HTTP status line arrived.
  long status = 0;
  long connect_code = 0;  // the proxy's answer to CONNECT
  std::string primary_ip;
  long primary_port = 0;
  std::string tls_protocol;  // from the TLS library's own report, when it gives one
  std::string date_header;
  std::string status_reason;
  ServerCertificate cert;
  std::string setup_error;
};

// Filled by the header and debug callbacks during the one transfer; RunProbe copies its fields
// into the Probe afterwards.
struct Collector {
  std::string date;
  std::string reason;
  std::string tls_protocol;
};

// Discards the body; returning the full count tells libcurl every byte was taken, while a smaller
// value would abort the transfer.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// libcurl passes one header line at a time with its line ending. For "HTTP/1.1 404 Not Found" the
// reason is the text after the second space, "Not Found"; a status line with a single space leaves
// it empty. The Date value is kept without its leading spaces.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collector*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (proxy tunnel, redirect hop): only the final one counts.
    c->date.clear();
    auto first = line.find(' ');
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    c->reason = second == std::string_view::npos ? "" : std::string(line.substr(second + 1));
  } else if (line.size() > 5 && (line.substr(0, 5) == "Date:" || line.substr(0, 5) == "date:")) {
    std::string_view value = line.substr(5);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    c->date = std::string(value);
  }
  return size * count;
}

// Only libcurl's informational texts are looked at (never headers or data): OpenSSL builds
// report the negotiated protocol as "SSL connection using TLSv1.3 / <cipher>".
int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  // Always returning 0 lets the transfer go on whatever the text says.
  if (type != CURLINFO_TEXT) return 0;
  std::string_view text(data, size);
  constexpr std::string_view kMark = "SSL connection using ";
  if (auto at = text.find(kMark); at != std::string_view::npos) {
    std::string_view rest = text.substr(at + kMark.size());
    rest = rest.substr(0, rest.find_first_of("\r\n"));
    static_cast<Collector*>(user)->tls_protocol = std::string(rest);
  }
  return 0;
}

// Transfer errors do not stop collection: every getinfo below is still read after a failure,
// because these facts show how far the transfer got and feed ClassifyFailure.
Probe RunProbe(const std::string& url, const NetworkLimits& limits, bool via_proxy) {
  Probe p;
  auto made = helpers::CurlEasy::Make();
  if (!made) {
    p.setup_error = made.error().text;
    return p;
  }
  helpers::CurlEasy& easy = *made;
  CURL* h = easy.get();
  Collector collector;
  // The installer's reachability probe: a plain GET of the base URL with the client's
  // defaults, no headers of its own, the shared TLS and routing settings.
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &collector);
  curl_easy_setopt(h, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, OnDebug);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &collector);
  // Without VERBOSE libcurl sends no informational texts to OnDebug, and the TLS protocol would
  // never be seen.
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  helpers::ApplyTlsAndRouting(easy, 10);
  zorvek::Status done = helpers::PerformWithLimits(
      easy, helpers::TransferLimits{limits.connect, limits.tls_handshake, limits.total});
  p.performed = true;
  p.failed = !done;
  p.facts.curl_code = easy.LastCode();
  p.facts.via_proxy = via_proxy;
  if (!done) p.facts.text = done.error().text;
  long value = 0;
  if (curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &value) == CURLE_OK) {
    p.facts.verify_result = value;
  }
  if (curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &value) == CURLE_OK) p.facts.os_error = value;
  if (curl_easy_getinfo(h, CURLINFO_PROXY_ERROR, &value) == CURLE_OK) p.facts.proxy_error = value;
  if (curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &value) == CURLE_OK) p.connect_code = value;
  curl_off_t t = 0;
  // A zero connect time means no TCP connection was made; likewise a zero app-connect time below
  // means no finished TLS handshake.
  if (curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &t) == CURLE_OK) p.facts.connected = t > 0;
  t = 0;
  if (curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &t) == CURLE_OK) p.facts.tls_done = t > 0;
  char* ip = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr) {
    p.primary_ip = ip;
  }
  curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &p.primary_port);
  p.status = easy.ResponseCode();
  p.status_reason = collector.reason;
  p.date_header = collector.date;
  p.tls_protocol = collector.tls_protocol;
  p.cert = ReadCertInfo(h);
  return p;
}

// After a refused certificate: the certificate the server (or an inspecting proxy) shows,
// for the report only. The connection is made without verification and closed right after
// the handshake; no request is sent on it and nothing it presents is trusted.
ServerCertificate PeekCertificate(const std::string& url, const NetworkLimits& limits) {
  auto made = helpers::CurlEasy::Make();
  if (!made) return {};
  CURL* h = made->get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(h, CURLOPT_CERTINFO, 1L);
  helpers::ApplyTlsAndRouting(*made, 0);
  // Set after ApplyTlsAndRouting so the shared settings cannot switch verification back on for
  // this connection.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  // Any failure yields an empty certificate, which the TLS check treats as nothing presented.
  if (!helpers::PerformWithLimits(
          *made, helpers::TransferLimits{limits.connect, limits.tls_handshake, limits.total})) {
    return {};
  }
  return ReadCertInfo(h);
}

// Builds ids and names the same way CheckService does, "<key>.<id>" and "<label>: <name>", so
// skipped entries line up with performed ones.
Check Skipped(const ServiceTarget& t, std::string_view id, std::string_view name,
              std::string reason) {
  return Make(t.key + "." + std::string(id), t.label + ": " + std::string(name), Outcome::kSkip,
              std::move(reason));
}

// 5 gives "+5", -5 gives "-5" from to_string itself, and 0 stays "0".
std::string SignedSeconds(long long s) { return (s > 0 ? "+" : "") + std::to_string(s); }

}  // namespace

std::vector<Check> CheckService(const ServiceTarget& target, const NetworkLimits& limits,
                                const EnvLookup& env, const Clock& now) {
  std::vector<Check> out;
  const std::string id = target.key;
  const std::string label = target.label + ": ";
  auto parts = SplitUrl(target.url);
  if (!parts) {
    out.push_back(Make(id + ".resolve", label + "name resolution", Outcome::kFail,
                       "the base URL " + target.url + " cannot be read"));
    // The four later steps are still listed, as skips, so the report keeps the same entries.
    for (auto [k, n] : {std::pair{"connect", "TCP connection"},
                        {"tls", "TLS handshake"},
                        {"http", "HTTP status"},
                        {"clock", "clock"}}) {
      out.push_back(Skipped(target, k, n, "not tried: no host to reach"));
    }
    return out;
  }
  ProxyRoute route = RouteFor(parts->host, env);
  const bool via_proxy = !route.proxy.empty();
  const std::string where = parts->host + " port " + std::to_string(parts->port);

  // 1. Name resolution: of the service's host when the machine connects directly, of the
  // proxy's host otherwise (the proxy resolves the service's name then).
  Check resolve = Make(id + ".resolve", label + "name resolution", Outcome::kPass, "");
  std::string resolve_host = parts->host;
  if (via_proxy) {
    auto proxy = ProxyHostPort(route.proxy);
    // A proxy URL naming no host leaves the name empty, which fails below without calling the
    // resolver.
    resolve_host = proxy ? proxy->host : "";
    resolve.details.emplace_back("proxy", route.proxy);
    resolve.details.emplace_back("proxy_variable", route.variable);
  }
  resolve.details.emplace_back("host", resolve_host);
  auto addresses =
      resolve_host.empty()
          ? zorvek::Result<std::vector<std::string>>(zorvek::Fail("the proxy URL names no host"))
          : ResolveWithin(resolve_host, limits.resolve);
  // An answer with no addresses fails like an error, with "no address" as the cause.
  if (!addresses || addresses->empty()) {
    resolve.outcome = Outcome::kFail;
    std::string cause = addresses ? "no address" : addresses.error().text;
    resolve.reason = via_proxy ? "unresolvable proxy name: " + resolve_host + " (proxy " +
                                     route.proxy + " from " + route.variable + "): " + cause
                               : "unresolvable name: " + resolve_host + ": " + cause;
    out.push_back(std::move(resolve));
    for (auto [k, n] : {std::pair{"connect", "TCP connection"},
                        {"tls", "TLS handshake"},
                        {"http", "HTTP status"},
                        {"clock", "clock"}}) {
      out.push_back(Skipped(target, k, n, "not tried: the name does not resolve"));
    }
    return out;
  }
  resolve.details.emplace_back("addresses", Join(*addresses));
  resolve.reason = via_proxy ? "the proxy " + route.proxy + " resolves " + parts->host +
                                   "; its own host " + resolve_host + " is " + Join(*addresses)
                             : parts->host + " is " + Join(*addresses);
  out.push_back(std::move(resolve));

  // 2. One GET of the base URL, taken apart step by step.
  Probe probe = RunProbe(target.url, limits, via_proxy);
  std::optional<TransportFailure> failure;
  if (!probe.performed) {
    failure = TransportFailure{Phase::kResolve, "client error", probe.setup_error};
  } else if (probe.failed && !(probe.status != 0 && probe.facts.tls_done)) {
    failure = ClassifyFailure(probe.facts);
  }
  // A tunnel the proxy would not open shows in its answer to CONNECT.
  if (via_proxy && probe.connect_code >= 300) {
    failure = TransportFailure{Phase::kConnect, "proxy refused the tunnel",
                               "proxy refused the tunnel: " + route.proxy + " answered CONNECT " +
                                   where + " with " + std::to_string(probe.connect_code) +
                                   (probe.facts.text.empty() ? "" : " (" + probe.facts.text + ")")};
  }
  // Phases are compared by order: with no failure the phase is kHttp, so neither the connect nor
  // the TLS check fails, and a setup error placed at kResolve fails the connect check.
  const Phase failed_at = failure ? failure->phase : Phase::kHttp;

  Check connect = Make(id + ".connect", label + "TCP connection", Outcome::kPass, "");
  if (via_proxy) {
    connect.details.emplace_back("proxy", route.proxy);
    connect.details.emplace_back("proxy_variable", route.variable);
  } else if (!route.bypass_entry.empty()) {
    connect.details.emplace_back("proxy_bypass", route.bypass_variable + "=" + route.bypass_entry);
  }
  if (failure && failed_at <= Phase::kConnect) {
    connect.outcome = Outcome::kFail;
    connect.reason = failure->words;
    // A proxy that cannot be reached gets its own reason naming the proxy and its variable; a
    // direct failure has the host and port appended.
    if (via_proxy && failure->kind == "proxy down") {
      connect.reason = "proxy down: no connection to " + route.proxy + " (from " + route.variable +
                       "): " + probe.facts.text;
    } else if (!via_proxy) {
      connect.reason += " (" + where + ")";
    }
    connect.details.emplace_back("error", failure->kind);
    out.push_back(std::move(connect));
    for (auto [k, n] :
         {std::pair{"tls", "TLS handshake"}, {"http", "HTTP status"}, {"clock", "clock"}}) {
      out.push_back(Skipped(target, k, n, "not tried: no connection"));
    }
    return out;
  }
  connect.details.emplace_back("address",
                               probe.primary_ip + " port " + std::to_string(probe.primary_port));
  connect.reason =
      via_proxy
          ? "connected to the proxy " + route.proxy + " (" + probe.primary_ip + " port " +
                std::to_string(probe.primary_port) + ", from " + route.variable +
                "), which opened a tunnel to " + where
          : "connected to " + probe.primary_ip + " port " + std::to_string(probe.primary_port) +
                (route.bypass_entry.empty() ? " directly (no proxy variable applies)"
                                            : " directly (" + route.bypass_variable + " entry \"" +
                                                  route.bypass_entry + "\")");
  out.push_back(std::move(connect));

  Check tls = Make(id + ".tls", label + "TLS handshake", Outcome::kPass, "");
  // Only a failure at the TLS phase fails here; the probe's certificate is used when libcurl
  // recorded one, otherwise PeekCertificate makes a separate unverified connection to fetch it.
  if (failure && failed_at == Phase::kTls) {
    tls.outcome = Outcome::kFail;
    tls.details.emplace_back("error", failure->kind);
    ServerCertificate shown = probe.cert.present ? probe.cert : PeekCertificate(target.url, limits);
    AddCertificateDetails(tls, shown);
    tls.reason = failure->words;
    if (shown.present) tls.reason += "; the server presented: " + CertificateWords(shown);
    out.push_back(std::move(tls));
    for (auto [k, n] : {std::pair{"http", "HTTP status"}, {"clock", "clock"}}) {
      out.push_back(Skipped(target, k, n, "not tried: no TLS session"));
    }
    return out;
  }
  std::string protocol =
      probe.tls_protocol.empty() ? "protocol not reported by the TLS library" : probe.tls_protocol;
  tls.details.emplace_back("protocol", protocol);
  AddCertificateDetails(tls, probe.cert);
  tls.reason = "verified; " + protocol +
               (probe.cert.present ? "; " + CertificateWords(probe.cert) : std::string());
  out.push_back(std::move(tls));

  Check http = Make(id + ".http", label + "HTTP status", Outcome::kPass, "");
  http.details.emplace_back("request", "GET " + target.url);
  // Reached with a failure in a later phase or with none at all; the failure's words are used when
  // there is one.
  if (probe.status == 0) {
    http.outcome = Outcome::kFail;
    http.reason = failure ? failure->words : "no HTTP answer";
    http.details.emplace_back("error", failure ? failure->kind : "no HTTP answer");
    out.push_back(std::move(http));
    out.push_back(Skipped(target, "clock", "clock", "not tried: no HTTP answer"));
    return out;
  }
  std::string status = helpers::StatusWithReason(probe.status, probe.status_reason);
  http.details.emplace_back("status", std::to_string(probe.status));
  // Only 200 passes; a redirect or any other status fails, matching what the installer requires.
  if (probe.status == 200) {
    http.reason = "GET " + target.url + " answered " + status;
  } else {
    http.outcome = Outcome::kFail;
    http.reason = "HTTP " + status + " for GET " + target.url +
                  "; the installer's connectivity check needs 200";
  }
  out.push_back(std::move(http));

  Check clock = Make(id + ".clock", label + "clock", Outcome::kPass, "");
  const auto local = now();
  std::time_t server =
      probe.date_header.empty() ? -1 : curl_getdate(probe.date_header.c_str(), nullptr);
  if (server == -1) {
    clock.outcome = Outcome::kInfo;
    clock.reason = probe.date_header.empty()
                       ? "the server sent no Date header; the clock was not compared"
                       : "the server's Date header \"" + probe.date_header + "\" cannot be read";
    out.push_back(std::move(clock));
    return out;
  }
  // Skew is server minus local: a server clock 100 s later than this machine's gives +100,
  // reported as this machine being 100 s behind.
  long long skew = static_cast<long long>(server) -
                   static_cast<long long>(std::chrono::system_clock::to_time_t(local));
  clock.details.emplace_back("server_date", probe.date_header);
  clock.details.emplace_back("skew_seconds", SignedSeconds(skew));
  const long long allowed = limits.max_skew.count();
  std::string direction = skew > 0 ? "behind" : "ahead of";
  long long magnitude = skew < 0 ? -skew : skew;
  // Only the magnitude is compared, so with an allowed 300 s a skew of -301 fails and one of
  // exactly 300 passes.
  if (magnitude > allowed) {
    clock.outcome = Outcome::kFail;
    clock.reason = "clock skew: this machine's clock is " + std::to_string(magnitude) + " s " +
                   direction + " the server's (Date: " + probe.date_header + "); more than " +
                   std::to_string(allowed) + " s makes certificates look expired or not yet valid";
  } else {
    clock.reason = "within " + std::to_string(magnitude) +
                   " s of the server's clock (Date: " + probe.date_header + ")";
  }
  out.push_back(std::move(clock));
  return out;
}

}  // namespace doctor
