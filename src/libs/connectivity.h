// Reachability of the enrollment API and the distribution site before anything is written.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace libs {

struct ConnectivityResult {
  bool ok = false;
  std::vector<std::string> failed;  // base URLs exactly as probed, in probe order
};

// The production probe list, waits and limits are the defaults; tests replace them.
struct ConnectivityOptions {
  std::vector<std::string> urls;  // empty: the enrollment API, then the distribution site
  int attempts = 4;
  std::chrono::milliseconds wait_step{std::chrono::seconds(10)};  // waits of 1, 2, 3, 4 steps
  std::function<void(std::chrono::milliseconds)> sleep;           // empty: really sleep
  std::chrono::milliseconds connect_limit{std::chrono::seconds(30)};
  std::chrono::milliseconds handshake_limit{std::chrono::seconds(10)};
  // One minute for a whole probe: a reachability GET of a working site takes seconds, and a
  // site that accepts the connection but never answers must not hold the installer.
  std::chrono::milliseconds answer_limit{std::chrono::seconds(60)};
};

// The enrollment API base URL (no trailing slash), then the distribution site base URL (with
// its slash), exactly as the build settings give them.
std::vector<std::string> ConnectivityProbeUrls();

ConnectivityResult ConnectivityReqsCheck();
ConnectivityResult ConnectivityReqsCheck(const ConnectivityOptions& options);

}  // namespace libs
