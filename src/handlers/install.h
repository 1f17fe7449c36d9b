// Installation steps: enrollment, updater set-up and the first update.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "libs/state.h"

namespace handlers {

[[nodiscard]] zorvek::Status EnrollMachine(const libs::AgentState& state, std::string_view otp);

[[nodiscard]] zorvek::Status SetupUpdate(const libs::AgentState& state);

// The updater's output text.
[[nodiscard]] zorvek::Result<std::string> FirstUpdate(const libs::AgentState& state);

}  // namespace handlers
