// The connectivity check: a plain GET of each base URL with the HTTP library's defaults (not
// the enrollment client's User-Agent or retry policy), four tries with growing waits.
#include "libs/connectivity.h"

#include <cstdlib>
#include <string_view>
#include <thread>

#include "environments/environments.h"
#include "helpers/curl.h"
#include "helpers/curl_options.h"
#include "helpers/http_client.h"

namespace libs {
namespace {

// Follows the answers' status lines. The probe is decided by the final answer's status alone
// and "the body is not read": the end of a 200 answer's headers ends the transfer, so a body
// that is slow or never comes does not hold the check. Interim (1xx) answers and redirects
// (which libcurl follows) go on.
struct StatusWatch {
  int status = 0;
  bool reached = false;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* w = static_cast<StatusWatch*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    std::size_t blank = line.find(' ');
    w->status = blank == std::string_view::npos ? 0 : std::atoi(line.data() + blank + 1);
    return size * count;
  }
  if (line != "\r\n" && line != "\n") return size * count;
  if (w->status >= 100 && w->status < 200) return size * count;
  if (w->status >= 300 && w->status < 400) return size * count;
  w->reached = w->status == 200;
  return 0;  // decided: stop before the body
}

size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

bool ProbeOnce(const std::string& url, const ConnectivityOptions& options) {
  auto made = helpers::CurlEasy::Make();
  if (!made) return false;
  helpers::CurlEasy& easy = *made;
  StatusWatch watch;
  helpers::SetOption(easy, CURLOPT_URL, url.c_str());
  helpers::SetOption(easy, CURLOPT_HTTPGET, 1L);
  helpers::SetOption(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  helpers::SetOption(easy, CURLOPT_HEADERDATA, &watch);
  helpers::SetOption(easy, CURLOPT_WRITEFUNCTION, DiscardBody);
  helpers::ApplyTlsAndRouting(easy, 10);
  helpers::TransferLimits limits{options.connect_limit, options.handshake_limit,
                                 options.answer_limit};
  zorvek::Status done = helpers::PerformWithLimits(easy, limits);
  if (watch.reached) return true;
  return done && easy.ResponseCode() == 200;
}

}  // namespace

std::vector<std::string> ConnectivityProbeUrls() {
  return {std::string(environments::ENROLL_API_URL), std::string(environments::DIST_URL)};
}

ConnectivityResult ConnectivityReqsCheck() { return ConnectivityReqsCheck(ConnectivityOptions{}); }

ConnectivityResult ConnectivityReqsCheck(const ConnectivityOptions& options) {
  const std::vector<std::string> urls =
      options.urls.empty() ? ConnectivityProbeUrls() : options.urls;
  ConnectivityResult result;
  for (const auto& url : urls) {
    bool reached = false;
    for (int k = 0; k < options.attempts && !reached; ++k) {
      reached = ProbeOnce(url, options);
      if (reached) break;
      // The wait follows every failed attempt, the last one included.
      auto wait = options.wait_step * (k + 1);
      if (options.sleep) {
        options.sleep(wait);
      } else {
        std::this_thread::sleep_for(wait);
      }
    }
    if (!reached) result.failed.push_back(url);
  }
  result.ok = result.failed.empty();
  return result;
}

}  // namespace libs
