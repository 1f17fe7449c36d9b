// The stand-in machine loads no Windows libraries: nothing to restrict.
#include "platform/platform.h"

namespace platform {

Status RestrictLibrarySearch() { return {}; }

}  // namespace platform
