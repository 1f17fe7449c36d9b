#include "libs/shell.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "libs/powershell.h"

namespace libs {
namespace {

// The queue between a command's task and its caller, with room for one result. The task
// holds its own reference, so its put succeeds even when the caller stopped waiting.
struct ResultSlot {
  std::mutex mutex;
  std::condition_variable filled;
  std::optional<ShellResult> result;
};

}  // namespace

ShellResult executeShellCMD(std::string_view cmd) {
  auto shell = StartPowerShell();
  if (!shell) return {false, shell.error(), {}};
  PowerShellOutput out = ExecutePowerShellCommand(*shell, cmd);
  ExitPowerShell(*shell);
  if (out.err) return {false, std::move(out.err), {}};
  if (!out.stderr_text.empty()) return {false, std::nullopt, {}};
  return {true, std::nullopt, std::move(out.stdout_text)};
}

ShellResult ExecuteShell(std::string_view cmd, std::chrono::milliseconds limit) {
  auto slot = std::make_shared<ResultSlot>();
  try {
    // Detached on purpose: after a time-out the command runs to its end on its own, and a
    // command still running never holds up the installer's exit.
    std::thread([slot, command = std::string(cmd)] {
      ShellResult r = executeShellCMD(command);
      {
        std::lock_guard lock(slot->mutex);
        slot->result = std::move(r);
      }
      slot->filled.notify_one();
    }).detach();
  } catch (const std::system_error& e) {
    return {false,
            zorvek::Error{"Could not start shell command '" + std::string(cmd) + "': " + e.what()},
            {}};
  }

  std::unique_lock lock(slot->mutex);
  if (!slot->filled.wait_for(lock, limit, [&] { return slot->result.has_value(); })) {
    return {false, zorvek::Error{"Shell command command '" + std::string(cmd) + "' timed out"}, {}};
  }
  return std::move(*slot->result);
}

zorvek::Result<std::string> GetWmiInfo(std::string_view cmd, std::chrono::milliseconds limit) {
  ShellResult r = ExecuteShell(cmd, limit);
  if (r.err) return std::unexpected(std::move(*r.err));
  return std::move(r.stdout_text);
}

}  // namespace libs
