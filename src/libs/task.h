// The scheduled task that runs the updater every 30 minutes as the local system account.
#pragma once

#include <string_view>

#include "common/result.h"

namespace libs {

inline constexpr std::string_view kTaskName = "ZorvekVeverUMLUpdater";

[[nodiscard]] zorvek::Status RegisterBeaconTask();

[[nodiscard]] zorvek::Result<bool> taskExist(std::string_view name);

}  // namespace libs
