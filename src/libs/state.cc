// Placeholder until this step lands; replaced by its implementation.
#include "libs/state.h"

namespace libs {
std::string EncodeState(const AgentState&) { return "{}"; }
zorvek::Result<AgentState> LoadState() { return zorvek::Fail("not available in this build yet"); }
zorvek::Status CommitState(const AgentState&) { return zorvek::Fail("not available in this build yet"); }
}  // namespace libs
