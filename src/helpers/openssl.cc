/*
 * Turns OpenSSL's error queue and memory BIOs into plain strings for error texts and PEM-style
 * data.
 */
#include "helpers/openssl.h"

#include <openssl/err.h>

namespace helpers {

std::string OpenSslErrorText(const char* fallback) {
  unsigned long code = ERR_get_error();
  // Later queued errors are dropped as well, so the next call reports only newer failures.
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

BioPtr MemoryBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string BioContents(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  if (len <= 0 || data == nullptr) return {};
  return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace helpers
