#include "libs/shell.h"

#include <condition_variable>
#include <exception>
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
  bool abandoned = false;              // the caller's limit passed
  platform::Child* running = nullptr;  // the command's PowerShell while it runs
};

// Runs the command like executeShellCMD, with its process reachable through the slot, so
// that a caller whose limit passed can end it and everything it started.
ShellResult RunInSlot(std::string_view cmd, ResultSlot& slot) {
  auto shell = StartPowerShell();
  if (!shell) return {false, shell.error(), {}};
  // Published while it runs; withdrawn on every way out, before the process goes.
  struct Running {
    ResultSlot& slot;
    Running(ResultSlot& s, platform::Child& child) : slot(s) {
      std::lock_guard lock(slot.mutex);
      if (slot.abandoned) child.Terminate();
      slot.running = &child;
    }
    ~Running() {
      std::lock_guard lock(slot.mutex);
      slot.running = nullptr;
    }
  };
  PowerShellOutput out;
  {
    Running running(slot, *shell);
    out = ExecutePowerShellCommand(*shell, cmd);
    ExitPowerShell(*shell);
  }
  if (out.err) return {false, std::move(out.err), {}};
  if (!out.stderr_text.empty()) return {false, std::nullopt, {}};
  return {true, std::nullopt, std::move(out.stdout_text)};
}

}  // namespace

ShellResult executeShellCMD(std::string_view cmd) {
  ResultSlot unused;
  return RunInSlot(cmd, unused);
}

ShellResult ExecuteShell(std::string_view cmd, std::chrono::milliseconds limit) {
  auto slot = std::make_shared<ResultSlot>();
  try {
    // Detached: after a time-out the task only has to see its process ended and put a
    // result nobody reads.
    std::thread([slot, command = std::string(cmd)] {
      ShellResult r;
      // An exception leaving a thread would end the installer: it becomes the result.
      try {
        r = RunInSlot(command, *slot);
      } catch (const std::exception& e) {
        r = {false, zorvek::Error{"Shell command '" + command + "' failed: " + e.what()}, {}};
      }
      try {
        std::lock_guard lock(slot->mutex);
        slot->result = std::move(r);
      } catch (...) {
        return;  // nobody can be told; the caller's limit still ends its wait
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
    // Nothing of the command may outlive its limit: its PowerShell and whatever that
    // started end here.
    slot->abandoned = true;
    if (slot->running != nullptr) slot->running->Terminate();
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
