// The machine fingerprint and the host name.
#pragma once

#include <chrono>
#include <string>

#include "common/result.h"
#include "libs/shell.h"

namespace libs {

[[nodiscard]] zorvek::Result<std::string> GetHostname();

// SHA-256 over machine GUID, MAC output, domain output, host name and BIOS serial output,
// as 64 lowercase hexadecimal digits. Each query waits at most `query_limit`.
[[nodiscard]] zorvek::Result<std::string> GetMachineEntropy(
    std::chrono::milliseconds query_limit = kDefaultShellTimeout);

}  // namespace libs
