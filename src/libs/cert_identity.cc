// Placeholder until this step lands; replaced by its implementation.
#include "libs/cert_identity.h"

namespace libs {
zorvek::Result<std::string> GetOrvantaIDFromCert() { return zorvek::Fail("not available in this build yet"); }
}  // namespace libs
