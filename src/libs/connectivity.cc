// The connectivity check: a plain GET of each base URL with the HTTP library's defaults (not
// the enrollment client's User-Agent or retry policy), four tries with growing waits.
#include "libs/connectivity.h"

#include <curl/curl.h>

#include <thread>

#include "environments/environments.h"
#include "helpers/curl.h"
#include "helpers/http_client.h"

namespace libs {
namespace {

// The body is not wanted: the first byte of it ends the transfer.
size_t StopAtBody(char*, size_t, size_t, void* user) {
  *static_cast<bool*>(user) = true;
  return 0;
}

bool ProbeOnce(const std::string& url, const ConnectivityOptions& options) {
  auto made = helpers::CurlEasy::Make();
  if (!made) return false;
  helpers::CurlEasy& easy = *made;
  CURL* h = easy.get();
  bool body_started = false;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, StopAtBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body_started);
  helpers::ApplyTlsAndRouting(easy, 10);
  helpers::TransferLimits limits{options.connect_limit, options.handshake_limit,
                                 options.answer_limit};
  zorvek::Status done = helpers::PerformWithLimits(easy, limits);
  if (!done && !(body_started && easy.LastCode() == CURLE_WRITE_ERROR)) return false;
  return easy.ResponseCode() == 200;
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
