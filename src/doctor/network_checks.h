// The checks of one outside service: name resolution, TCP connection (through the proxy
// when one applies), TLS handshake, the HTTP status of the installer's reachability probe,
// and the clock difference to the server's Date header.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "doctor/check.h"
#include "doctor/proxy.h"

namespace doctor {

struct NetworkLimits {
  std::chrono::milliseconds resolve{std::chrono::seconds(10)};
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  std::chrono::milliseconds tls_handshake{std::chrono::seconds(10)};
  std::chrono::milliseconds total{std::chrono::seconds(30)};  // one request, all included
  // Beyond this difference to the server's clock, certificates are refused as not yet valid
  // or expired.
  std::chrono::seconds max_skew{std::chrono::minutes(5)};
};

struct ServiceTarget {
  std::string key;    // "enroll", "dist": prefix of the check ids
  std::string label;  // "Enrollment API", "Distribution site"
  std::string url;    // the base URL exactly as the installer probes it
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Five checks: <key>.resolve, <key>.connect, <key>.tls, <key>.http, <key>.clock. A check
// whose step could not be reached is skipped with the reason.
std::vector<Check> CheckService(const ServiceTarget& target, const NetworkLimits& limits,
                                const EnvLookup& env, const Clock& now);

}  // namespace doctor
