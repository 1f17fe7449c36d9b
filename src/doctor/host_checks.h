// The machine around the installation: the log directory, free disk space, and the last
// error the agent log recorded.
#pragma once

#include <cstdint>
#include <vector>

#include "doctor/check.h"

namespace doctor {

// Less free space than this on the volume of a directory fails its check: the installer
// writes the updater, keys and logs of a few MiB, and the agent's updates need more.
inline constexpr std::uint64_t kMinFreeBytes = 100ull * 1024 * 1024;

// host.log_dir: a file can be created (and is removed again) in the agent log directory.
Check CheckLogDirectory();

// host.disk_data and host.disk_program.
std::vector<Check> CheckFreeSpace(std::uint64_t min_free_bytes = kMinFreeBytes);

// host.last_error: the newest error entry of the agent log files (information only).
Check CheckLastLogError();

}  // namespace doctor
