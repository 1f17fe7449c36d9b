// Reports of error entries to the error-tracking service, as a hook of the agent log.
#pragma once

#include "common/result.h"

namespace libs {

// The environment switch: "Sentry disabled" for LOCAL builds, otherwise initSentry. An error
// means the client could not be set up; its fatal entry has been written and the caller
// exits with status 1.
[[nodiscard]] zorvek::Status StartErrorTracking();

}  // namespace libs
