// Placeholder until this step lands; replaced by its implementation.
#include "handlers/install.h"

namespace handlers {
zorvek::Status EnrollMachine(const libs::AgentState&, std::string_view) { return zorvek::Fail("not available in this build yet"); }
}  // namespace handlers
