// Placeholder until this step lands; replaced by its implementation.
#include "libs/error_tracking.h"

namespace libs {
zorvek::Status StartErrorTracking() { return {}; }
}  // namespace libs
