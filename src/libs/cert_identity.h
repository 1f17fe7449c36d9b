// The machine's identifier on the management platform, read back from agent.pem.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace libs {

// The last commonName of the subject of the first PEM block of agent.pem.
[[nodiscard]] zorvek::Result<std::string> GetOrvantaIDFromCert();

// The reading of GetOrvantaIDFromCert, on the file's text.
[[nodiscard]] zorvek::Result<std::string> CommonNameFromPem(std::string_view pem);

}  // namespace libs
