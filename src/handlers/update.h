// The activation check: fetches the issued agent certificate, if any.
#pragma once

#include "common/result.h"
#include "libs/state.h"

namespace handlers {

// true when the certificate has been issued and stored as agent.pem and agent.ca.
[[nodiscard]] zorvek::Result<bool> CheckActivation(const libs::AgentState& state);

}  // namespace handlers
