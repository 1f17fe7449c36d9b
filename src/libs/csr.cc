// Placeholder until this step lands; replaced by its implementation.
#include "libs/csr.h"

namespace libs {
zorvek::Result<CsrKey> CreateCSRKEY(std::string_view) { return zorvek::Fail("not available in this build yet"); }
}  // namespace libs
