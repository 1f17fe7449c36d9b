// The one owner of libcurl easy handles: the handle, its header list and its error buffer.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

typedef void CURL;
struct curl_slist;

namespace helpers {

class CurlEasy {
 public:
  // Initialises libcurl once per process, then makes a handle with its error buffer set.
  static zorvek::Result<CurlEasy> Make();

  CurlEasy(CurlEasy&&) noexcept;
  CurlEasy& operator=(CurlEasy&&) noexcept;
  ~CurlEasy();

  CURL* get() const { return handle_.get(); }

  // Keeps the result of one curl_easy_setopt (see helpers/curl_options.h). libcurl refuses
  // settings its build lacks (HTTP/2 without nghttp2, a TLS option the back end does not
  // know); a refused setting must not be dropped silently, so the first refusal makes the
  // next Perform fail before anything is sent.
  void Require(int curl_code, int option);

  // Adds "Name: value" to the request headers (installed on the handle at Perform).
  void AddHeader(std::string_view line);

  // Trusts the system store, or the platform's CA override (platform::TlsTrustOverride),
  // and checks revocation where it can without failing where it cannot.
  void ApplyTlsTrust();

  // Runs the transfer. On failure the text is the error buffer's, or libcurl's generic
  // text for the code when the buffer is empty.
  zorvek::Status Perform();

  // Runs the transfer like Perform, and between socket events (at least every 100 ms) asks
  // `watch` (may be empty); a text from it stops the transfer and becomes the error. The
  // short polls also let a progress callback run at least that often.
  zorvek::Status PerformWatched(const std::function<std::optional<std::string>()>& watch);

  // The status of the last answer, 0 when none came.
  long ResponseCode() const;

  // The CURLcode of the last Perform (0 when it succeeded or has not run).
  int LastCode() const { return last_code_; }

  // True when the last Perform did not run because a setting was refused.
  bool RefusedSetting() const { return refused_setting_; }

 private:
  struct HandleDeleter {
    void operator()(CURL* h) const;
  };
  struct ListDeleter {
    void operator()(curl_slist* l) const;
  };
  CurlEasy() = default;
  // The refusal kept by Require or AddHeader, as a failed Perform.
  std::optional<zorvek::Status> Refusal();
  std::unique_ptr<CURL, HandleDeleter> handle_;
  std::unique_ptr<curl_slist, ListDeleter> headers_;
  std::unique_ptr<char[]> error_buffer_;
  int last_code_ = 0;
  int refused_code_ = 0;
  std::string refused_text_;
  bool refused_setting_ = false;
};

}  // namespace helpers
