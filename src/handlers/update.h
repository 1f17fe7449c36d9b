// The activation check: fetches the issued agent certificate, if any.
#pragma once

#include "common/result.h"
#include "libs/state.h"

namespace handlers {

// true when the certificate has been issued for the agent.key on disk and stored as agent.pem
// and agent.ca. false when it is not issued yet, which includes an answer with a certificate
// for another key (a warning entry says so); nothing is written then. An answer that is not
// certificates is an error, and nothing is written either.
[[nodiscard]] zorvek::Result<bool> CheckActivation(const libs::AgentState& state);

}  // namespace handlers
