// Start-up of the agent modules' own log sinks.
#pragma once

#include "common/result.h"

namespace submodules {

// Runs the five module start-ups in order; the first directory that cannot be created is
// returned (the caller prints it and exits with status 2).
[[nodiscard]] zorvek::Status InitModuleSinks();

}  // namespace submodules
