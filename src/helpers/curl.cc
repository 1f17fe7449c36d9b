#include "helpers/curl.h"

#include <curl/curl.h>

#include <mutex>

#include "platform/platform.h"

namespace helpers {

void CurlEasy::HandleDeleter::operator()(CURL* h) const { curl_easy_cleanup(h); }
void CurlEasy::ListDeleter::operator()(curl_slist* l) const { curl_slist_free_all(l); }

CurlEasy::CurlEasy(CurlEasy&&) noexcept = default;
CurlEasy& CurlEasy::operator=(CurlEasy&&) noexcept = default;
CurlEasy::~CurlEasy() = default;

zorvek::Result<CurlEasy> CurlEasy::Make() {
  static std::once_flag once;
  static CURLcode init_code = CURLE_OK;
  std::call_once(once, [] { init_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init_code != CURLE_OK) return zorvek::Fail(curl_easy_strerror(init_code));
  CurlEasy easy;
  easy.handle_.reset(curl_easy_init());
  if (!easy.handle_) return zorvek::Fail("could not create an HTTP client handle");
  easy.error_buffer_ = std::make_unique<char[]>(CURL_ERROR_SIZE);
  easy.error_buffer_[0] = '\0';
  curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, easy.error_buffer_.get());
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  return easy;
}

void CurlEasy::AddHeader(std::string_view line) {
  curl_slist* grown = curl_slist_append(headers_.get(), std::string(line).c_str());
  if (grown != nullptr) {
    (void)headers_.release();
    headers_.reset(grown);
  }
}

void CurlEasy::ApplyTlsTrust() {
  platform::TlsTrust trust = platform::TlsTrustOverride();
  if (!trust.ca_file.empty()) curl_easy_setopt(get(), CURLOPT_CAINFO, trust.ca_file.c_str());
  if (!trust.ca_dir.empty()) curl_easy_setopt(get(), CURLOPT_CAPATH, trust.ca_dir.c_str());
}

zorvek::Status CurlEasy::Perform() {
  if (headers_) curl_easy_setopt(get(), CURLOPT_HTTPHEADER, headers_.get());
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
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return zorvek::Fail("could not create an HTTP transfer driver");
  if (headers_) curl_easy_setopt(get(), CURLOPT_HTTPHEADER, headers_.get());
  error_buffer_[0] = '\0';
  curl_multi_add_handle(multi.get(), get());
  CURLcode code = CURLE_OK;
  std::optional<std::string> stopped;
  for (;;) {
    int running = 0;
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
  curl_easy_getinfo(get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace helpers
