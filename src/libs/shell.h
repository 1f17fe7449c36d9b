// Runs one PowerShell command in a fresh powershell.exe process, with a time limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace libs {

inline constexpr std::chrono::milliseconds kDefaultShellTimeout = std::chrono::seconds(45);

// (true, no error, output), (false, error, empty) or (false, no error, empty).
struct ShellResult {
  bool rvalue = false;
  std::optional<zorvek::Error> err;
  std::string stdout_text;  // the bytes exactly as written, end marker removed
};

// Runs cmd in a concurrent task and waits at most `limit`. When the limit passes, the
// command's PowerShell and everything it started are ended.
ShellResult ExecuteShell(std::string_view cmd, std::chrono::milliseconds limit);

// Runs cmd in a new PowerShell process and waits without limit.
ShellResult executeShellCMD(std::string_view cmd);

// ExecuteShell with the default time-out; the output text or the runner's error. A command
// that failed without an error value gives an empty text and no error.
[[nodiscard]] zorvek::Result<std::string> GetWmiInfo(
    std::string_view cmd, std::chrono::milliseconds limit = kDefaultShellTimeout);

}  // namespace libs
