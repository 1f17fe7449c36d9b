// The installation on this machine: the state file, the key, request and certificate files
// and whether they belong together, the agent certificate, the update task and the updater.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "doctor/check.h"

namespace doctor {

struct InstallationOptions {
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  // Limit of the task lookup (one schtasks query).
  std::chrono::milliseconds task_query_limit{std::chrono::seconds(20)};
  bool check_signature = true;  // the updater's Authenticode signature (Windows)
};

// install.state, install.files, install.key_match, install.certificate.
std::vector<Check> CheckStateAndCertificates(const InstallationOptions& options);

// install.updater: present, and on Windows carrying a valid signature.
Check CheckUpdater(const InstallationOptions& options);

}  // namespace doctor
