// Placeholder until this step lands; replaced by its implementation.
#include "handlers/update.h"

namespace handlers {
zorvek::Result<bool> CheckActivation(const libs::AgentState&) { return zorvek::Fail("not available in this build yet"); }
}  // namespace handlers
