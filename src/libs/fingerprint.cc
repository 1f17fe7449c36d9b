// Placeholder until this step lands; replaced by its implementation.
#include "libs/fingerprint.h"

namespace libs {
zorvek::Result<std::string> GetHostname() { return zorvek::Fail("not available in this build yet"); }
zorvek::Result<std::string> GetMachineEntropy() { return zorvek::Fail("not available in this build yet"); }
}  // namespace libs
