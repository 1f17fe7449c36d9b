// What an installation does before anything else: it takes the machine's installation lock,
// so that key, request and certificate never come from two runs at once, and it removes what
// an earlier run that was killed left half-written.
#pragma once

#include <optional>
#include <string_view>

#include "common/result.h"
#include "platform/platform.h"

namespace libs {

// Windows: the mutex "Global\ZorvekAgentSetup"; Linux stand-in: the file
// C:/ProgramData/ZorvekAgent/ZorvekAgentSetup.lock.
inline constexpr std::string_view kInstallationLockName = "ZorvekAgentSetup";

// The installation lock, held until it is destroyed or the process ends; nothing when
// another installation holds it. The data directory must exist (the agent log's start-up
// makes it).
[[nodiscard]] zorvek::Result<std::optional<platform::MachineLock>> LockInstallation();

// Removes, from the data and program directories, the temporary siblings (temporary_names.h)
// of the files the installer writes there: .machine_state, agent.csr, agent.key, agent.pem,
// agent.ca, the updater and the task definition. Only plain files of exactly those names go;
// a directory that does not exist and a file that cannot be removed are passed over. Gives
// the number of files removed.
std::size_t RemoveLeftoverTemporaries();

}  // namespace libs
