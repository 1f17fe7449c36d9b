// Placeholder until this step lands; replaced by its implementation.
#include "libs/task.h"

namespace libs {
zorvek::Status RegisterBeaconTask() { return zorvek::Fail("not available in this build yet"); }
zorvek::Result<bool> taskExist(std::string_view) { return zorvek::Fail("not available in this build yet"); }
}  // namespace libs
