// One PowerShell process driven through its standard streams: start it, run commands in it
// line by line, end it. The time limit belongs to the caller (ExecuteShell).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/platform.h"

namespace libs {

// The fixed start of every end marker; 24 random hexadecimal digits and "$" follow.
inline constexpr std::string_view kEndMarkerPrefix = "ZorvekEndOfCommand_";

struct PowerShellOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<zorvek::Error> err;
};

// Starts "powershell.exe -NoExit -Command -": Windows PowerShell of the system folder (on the
// Linux stand-in and in Windows test builds, the powershell.exe found along PATH). It runs
// in a job of its own, which ends it and everything it started when the Child goes away.
[[nodiscard]] zorvek::Result<platform::Child> StartPowerShell();

// Runs one command and collects both streams up to their end markers.
PowerShellOutput ExecutePowerShellCommand(platform::Child& shell, std::string_view cmd);

// Asks the process to exit, closes its input and waits for it to end.
void ExitPowerShell(platform::Child& shell);

}  // namespace libs
