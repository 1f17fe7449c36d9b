// Placeholder until this step lands; replaced by its implementation.
#include "platform/platform.h"

namespace platform {
Result<std::string> MachineGuid() { return zorvek::Fail("not available in this build yet"); }
Result<std::string> PhysicalDnsHostname() { return zorvek::Fail("not available in this build yet"); }
}  // namespace platform
