// Mode selection and the exit handler.
#include "installer/driver.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>

#include "environments/environments.h"
#include "libs/agent_log.h"
#include "platform/platform.h"

namespace installer {
namespace {

constexpr std::string_view kVersionText = "Current ZorvekAgent Setup Version: ";
constexpr std::chrono::milliseconds kExitPruningWait{3000};

void PrintVersion(Run&) {
  (void)platform::WriteStdout(std::string(kVersionText) +
                              std::string(environments::AGENT_SHORT_SHA));
}

void ShowInfo(Run&) {
  (void)platform::WriteStdout(std::string(kVersionText) +
                              std::string(environments::AGENT_SHORT_SHA) + "\n");
  // A failed load only means there is nothing to show.
  auto loaded = libs::LoadState();
  if (loaded) {
    const libs::AgentState& s = *loaded;
    (void)platform::WriteStdout("{" + s.MachineID + " " + (s.Enabled ? "true" : "false") + " " +
                                s.Name + " " + s.UpdateChannel + "}\n");
  }
  if (!loaded || loaded->MachineID.empty()) EndProcess(1);
}

bool IsSafetyPanic(std::string_view text) { return text.starts_with(libs::kSafetyPanicPrefix); }

}  // namespace

void RunMode(Run& run) {
  if (run.options.version) RunWithExitHandler(run, PrintVersion);
  if (run.options.show_info) RunWithExitHandler(run, ShowInfo);
  RunWithExitHandler(run, RunInstallation);
}

void RunWithExitHandler(Run& run, const std::function<void(Run&)>& body) {
  std::optional<std::string> fault;
  try {
    body(run);
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unrecognised exception";
  }
  // The safety panic's entry is written already; anything else is logged here, once.
  if (fault && !IsSafetyPanic(*fault)) {
    try {
      libs::Log(2, "Installer panic due to unknown error: " + *fault, kModule, run.state);
    } catch (...) {
      // Logging the fault must not keep the process from ending with its status.
    }
  }
  if (run.interactive()) WaitForEnter();
  EndProcess(run.exit_status);
}

void WaitForEnter() {
  (void)platform::WriteStdout("\nPress 'Enter' to exit...");
  (void)platform::ReadStdinLine();
}

void EndProcess(int status) {
  // A rotation by one of the last entries has its backups pruned and compressed in the
  // background: let that finish, but never hold the exit long.
  libs::FinishLogPruning(kExitPruningWait);
  std::_Exit(status);
}

void Fatal(const Run& run, std::string_view message) {
  libs::Log(0, message, kModule, run.state);
  // Log raises the safety panic itself; this only keeps a fatal stop from ever falling
  // through into the next step.
  throw libs::SafetyPanic(libs::SafetyPanicText(message));
}

}  // namespace installer
