// The machine fingerprint and the host name.
#pragma once

#include <string>

#include "common/result.h"

namespace libs {

[[nodiscard]] zorvek::Result<std::string> GetHostname();

// SHA-256 over machine GUID, MAC output, domain output, host name and BIOS serial output,
// as 64 lowercase hexadecimal digits.
[[nodiscard]] zorvek::Result<std::string> GetMachineEntropy();

}  // namespace libs
