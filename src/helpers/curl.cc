/*
 * Wraps one libcurl easy handle for a single transfer. Make initialises libcurl once per process
 * and creates the handle with its error buffer. Settings go through SetOption, which hands each
 * result to Require, and headers collect through AddHeader. Perform or PerformWatched then
 * installs the header list and fails with the first kept refusal before anything is sent, or runs
 * the transfer. Afterwards LastCode, RefusedSetting and ResponseCode report what that run left.
 */
#include "helpers/curl.h"

#include <curl/curl.h>

#include <mutex>

#include "helpers/curl_options.h"
#include "platform/platform.h"

namespace helpers {

void CurlEasy::HandleDeleter::operator()(CURL* h) const { curl_easy_cleanup(h); }
void CurlEasy::ListDeleter::operator()(curl_slist* l) const { curl_slist_free_all(l); }

CurlEasy::CurlEasy(CurlEasy&&) noexcept = default;
CurlEasy& CurlEasy::operator=(CurlEasy&&) noexcept = default;
CurlEasy::~CurlEasy() = default;

zorvek::Result<CurlEasy> CurlEasy::Make() {
  // init_code is kept, so every later Make reports the same global failure without calling
  // curl_global_init again.
  static std::once_flag once;
  static CURLcode init_code = CURLE_OK;
  std::call_once(once, [] { init_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init_code != CURLE_OK) return zorvek::Fail(curl_easy_strerror(init_code));
  CurlEasy easy;
  easy.handle_.reset(curl_easy_init());
  if (!easy.handle_) return zorvek::Fail("could not create an HTTP client handle");
  // Kept on the heap because libcurl holds this raw pointer: the buffer stays where it is when the
  // CurlEasy is moved.
  easy.error_buffer_ = std::make_unique<char[]>(CURL_ERROR_SIZE);
  easy.error_buffer_[0] = '\0';
  SetOption(easy, CURLOPT_ERRORBUFFER, easy.error_buffer_.get());
  // Stops libcurl from using signals, which a multi-threaded process cannot share safely.
  SetOption(easy, CURLOPT_NOSIGNAL, 1L);
  return easy;
}

void CurlEasy::Require(int curl_code, int option) {
  // Only the first refusal is kept. An option id libcurl cannot name is reported by number, e.g.
  // "option 10002".
  if (curl_code == CURLE_OK || refused_code_ != CURLE_OK) return;
  const curl_easyoption* known = curl_easy_option_by_id(static_cast<CURLoption>(option));
  std::string name =
      known != nullptr ? std::string("CURLOPT_") + known->name : "option " + std::to_string(option);
  refused_code_ = curl_code;
  refused_text_ = "libcurl refused the setting " + name + ": " +
                  curl_easy_strerror(static_cast<CURLcode>(curl_code));
}

void CurlEasy::AddHeader(std::string_view line) {
  // On failure libcurl leaves the old list intact and returns null. On success the old head is
  // released before reset, because the returned list contains it and freeing it would free part of
  // the new list.
  curl_slist* grown = curl_slist_append(headers_.get(), std::string(line).c_str());
  if (grown == nullptr) {
    // A header that cannot be kept must not be left out of the request.
    if (refused_code_ == CURLE_OK) {
      refused_code_ = CURLE_OUT_OF_MEMORY;
      refused_text_ = "could not add a request header";
    }
    return;
  }
  (void)headers_.release();
  headers_.reset(grown);
}

void CurlEasy::ApplyTlsTrust() {
  platform::TlsTrust trust = platform::TlsTrustOverride();
  if (!trust.ca_file.empty()) SetOption(*this, CURLOPT_CAINFO, trust.ca_file.c_str());
  if (!trust.ca_dir.empty()) SetOption(*this, CURLOPT_CAPATH, trust.ca_dir.c_str());
  // Revocation is checked where the certificate names a reachable list and its answer is
  // honoured (a revoked certificate is refused); a list that cannot be fetched (a firewall
  // that lets only the service hosts through, an inspecting proxy whose certificates name
  // none) does not fail the connection. Schannel acts on this; OpenSSL checks no revocation.
  SetOption(*this, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  SetOption(*this, CURLOPT_PROXY_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
}

std::optional<zorvek::Status> CurlEasy::Refusal() {
  // Recomputed on each run, so RefusedSetting always describes the latest Perform. The refused
  // code becomes last_code_ so callers see it through LastCode.
  refused_setting_ = refused_code_ != CURLE_OK;
  if (!refused_setting_) return std::nullopt;
  last_code_ = refused_code_;
  return zorvek::Fail(refused_text_);
}

zorvek::Status CurlEasy::Perform() {
  // Installed only now, once the list is complete; a refusal of this setting is caught by Refusal
  // just below.
  if (headers_) SetOption(*this, CURLOPT_HTTPHEADER, headers_.get());
  if (auto refused = Refusal()) return *refused;
  // Cleared so that text left by an earlier run is never reported for this one.
  error_buffer_[0] = '\0';
  CURLcode code = curl_easy_perform(get());
  last_code_ = static_cast<int>(code);
  if (code == CURLE_OK) return {};
  std::string text = error_buffer_[0] != '\0' ? error_buffer_.get() : curl_easy_strerror(code);
  return zorvek::Fail(std::move(text));
}

zorvek::Status CurlEasy::PerformWatched(const std::function<std::optional<std::string>()>& watch) {
  struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
  };
  // A fresh driver per call; the easy handle is removed from it before the unique_ptr cleans it
  // up, on every way out after it was added.
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return zorvek::Fail("could not create an HTTP transfer driver");
  if (headers_) SetOption(*this, CURLOPT_HTTPHEADER, headers_.get());
  if (auto refused = Refusal()) return *refused;
  error_buffer_[0] = '\0';
  if (CURLMcode added = curl_multi_add_handle(multi.get(), get()); added != CURLM_OK) {
    // There is no CURLcode for a failed add; CURLE_FAILED_INIT stands in as the recorded code.
    last_code_ = static_cast<int>(CURLE_FAILED_INIT);
    return zorvek::Fail(curl_multi_strerror(added));
  }
  CURLcode code = CURLE_OK;
  std::optional<std::string> stopped;
  for (;;) {
    int running = 0;
    // Each pass drives the transfer. When nothing is running, the DONE message gives the result.
    // Otherwise the watch is consulted, then the loop waits at most 100 ms for socket activity.
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      stopped = curl_multi_strerror(mc);
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE) code = msg->data.result;
      }
      break;
    }
    if (watch) {
      stopped = watch();
      if (stopped) break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
  }
  curl_multi_remove_handle(multi.get(), get());
  if (stopped) {
    // A driver error or a watch text is recorded as an abort, whatever the transfer had reached.
    last_code_ = static_cast<int>(CURLE_ABORTED_BY_CALLBACK);
    return zorvek::Fail(std::move(*stopped));
  }
  last_code_ = static_cast<int>(code);
  if (code == CURLE_OK) return {};
  std::string text = error_buffer_[0] != '\0' ? error_buffer_.get() : curl_easy_strerror(code);
  return zorvek::Fail(std::move(text));
}

long CurlEasy::ResponseCode() const {
  long status = 0;
  // The getinfo result is not checked: status stays 0 when no answer arrived.
  curl_easy_getinfo(get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace helpers
