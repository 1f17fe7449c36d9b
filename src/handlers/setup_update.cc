// Placeholder until this step lands; replaced by its implementation.
#include "handlers/install.h"

namespace handlers {
zorvek::Status SetupUpdate(const libs::AgentState&) { return zorvek::Fail("not available in this build yet"); }
zorvek::Result<std::string> FirstUpdate(const libs::AgentState&) { return zorvek::Fail("not available in this build yet"); }
}  // namespace handlers
