// The scheduled task that runs the updater every 30 minutes as the local system account.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "libs/shell.h"

namespace libs {

inline constexpr std::string_view kTaskName = "ZorvekVeverUMLUpdater";
// The task definition as written for schtasks to import; it stays beside the updater.
inline constexpr std::string_view kTaskDefinitionPath =
    "C:/Program Files/ZorvekAgent/ZorvekVeverUMLUpdater";
// The program the task runs.
inline constexpr std::string_view kUpdaterPath =
    "C:/Program Files/ZorvekAgent/zorvekagent-updater.exe";

struct BeaconTaskOptions {
  // The installation time written into the trigger's start boundary.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  // Limit for the import and for the lookup, each.
  std::chrono::milliseconds shell_timeout = kDefaultShellTimeout;
};

// Writes the task definition and imports it; when the import fails, the task counts as
// registered only if the lookup finds it.
[[nodiscard]] zorvek::Status RegisterBeaconTask();
[[nodiscard]] zorvek::Status RegisterBeaconTask(const BeaconTaskOptions& options);

// Whether the task `\name` is registered as ours: true when it runs the updater as the
// local system account, false when there is no such task, an error when a task of that name
// exists with another definition or the lookup fails. Names are limited to letters, digits,
// '.', '_' and '-' because the name becomes part of a PowerShell command.
[[nodiscard]] zorvek::Result<bool> taskExist(std::string_view name);
[[nodiscard]] zorvek::Result<bool> taskExist(std::string_view name,
                                             std::chrono::milliseconds limit);

// The lookup command: schtasks /query /tn "\name" /xml 2> $null
std::string TaskQueryCommand(std::string_view name);

// The definition of `\name` as schtasks prints it (ParseTaskDefinition reads it), or none
// when no task of that name is registered.
[[nodiscard]] zorvek::Result<std::optional<std::string>> QueryTaskXml(
    std::string_view name, std::chrono::milliseconds limit = kDefaultShellTimeout);

// The local time as Task Scheduler reads a start boundary: 2024-03-07T09:05:03.
std::string TaskTime(std::chrono::system_clock::time_point when);

}  // namespace libs
