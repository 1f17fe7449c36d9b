// Placeholder until this step lands; replaced by its implementation.
#include "submodules/sinks.h"

namespace submodules {
zorvek::Status InitModuleSinks() { return {}; }
}  // namespace submodules
