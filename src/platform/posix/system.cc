// Random source, local time and TLS trust of the stand-in machine.
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace platform {

// Loops because getrandom can return fewer bytes than asked, for a large request or after a
// signal. An empty span returns at once.
Status SecureRandom(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return zorvek::Fail(std::string("getrandom: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

LocalTime ToLocalTime(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  LocalTime out;
  ::localtime_r(&t, &out.fields);
  // A null tm_zone gives an empty zone instead of being dereferenced.
  out.zone = out.fields.tm_zone != nullptr ? out.fields.tm_zone : "";
  return out;
}

// A variable that is unset leaves its field untouched; one set to an empty string yields an empty
// value.
TlsTrust TlsTrustOverride() {
  TlsTrust trust;
  if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr) trust.ca_file = f;
  if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr) trust.ca_dir = d;
  return trust;
}

}  // namespace platform
