// The installer's three modes, the installation sequence and the exit handler.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "installer/options.h"
#include "libs/state.h"

namespace installer {

inline constexpr std::string_view kModule = "zorvekagent-core";

// One run of the installer. `state` is the current state: empty until the fingerprint
// step replaces it, a copy of it goes with every log entry and step.
struct Run {
  Options options;
  libs::AgentState state;
  int exit_status = 1;  // 0 only once the whole installation is done

  bool interactive() const { return !options.uninteractive; }
};

// Picks the mode from the options and runs it to the end of the process.
[[noreturn]] void RunMode(Run& run);

// The installation sequence. Every failure is fatal: logged at level 0, which raises the
// safety panic.
void RunInstallation(Run& run);

// Runs `body`, then the exit handler: logs a fault other than the safety panic, waits for
// Enter when interactive and ends the process with run.exit_status.
[[noreturn]] void RunWithExitHandler(Run& run, const std::function<void(Run&)>& body);

// Writes the Enter prompt and waits for a line; end of input also ends the wait.
void WaitForEnter();

// Ends the process with `status`. Output is written unbuffered, so nothing is lost, and work
// left running (a PowerShell command past its time limit) cannot hold the exit; only pending
// pruning of the agent log's backups is waited for, 3 s at most.
[[noreturn]] void EndProcess(int status);

// Level 0: the entry is written and the safety panic raised.
[[noreturn]] void Fatal(const Run& run, std::string_view message);

}  // namespace installer
