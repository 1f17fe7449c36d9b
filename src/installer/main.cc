// zorvekagent-setup: start-up, then the options, then one of the three modes.
#include <exception>
#include <span>
#include <string>
#include <vector>

#include "installer/driver.h"
#include "installer/options.h"
#include "libs/agent_log.h"
#include "libs/error_tracking.h"
#include "platform/platform.h"
#include "submodules/sinks.h"

namespace {

std::string ProgramName(const std::string& invocation) {
  auto slash = invocation.find_last_of("/\\");
  return slash == std::string::npos ? invocation : invocation.substr(slash + 1);
}

[[noreturn]] void StartupFailure(const std::string& text) {
  (void)platform::WriteStderr(text + "\n");
  installer::EndProcess(2);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything can load a library: none may come from beside the executable.
  if (auto st = platform::RestrictLibrarySearch(); !st) StartupFailure(st.error().text);
  try {
    std::vector<std::string> args = platform::CommandLineArguments(argc, argv);
    std::string invocation = platform::InvocationPath(argc, argv);

    if (auto st = libs::initAgentLog(invocation); !st) StartupFailure(st.error().text);
    // Its fatal entry is written already.
    if (auto st = libs::StartErrorTracking(); !st) installer::EndProcess(1);
    if (auto st = submodules::InitModuleSinks(); !st) StartupFailure(st.error().text);

    std::span<const std::string> option_args(args);
    if (!option_args.empty()) option_args = option_args.subspan(1);
    installer::ParsedCommandLine parsed = installer::ParseOptions(option_args);
    std::string usage = installer::UsageText(ProgramName(invocation));
    switch (parsed.outcome) {
      case installer::ParsedCommandLine::Outcome::kHelp:
        (void)platform::WriteStderr(usage);
        installer::EndProcess(0);
      case installer::ParsedCommandLine::Outcome::kError:
        (void)platform::WriteStderr(parsed.error + "\n" + usage);
        installer::EndProcess(2);
      case installer::ParsedCommandLine::Outcome::kRun:
        break;
    }

    installer::Run run;
    run.options = std::move(parsed.options);
    installer::RunMode(run);
  } catch (const std::exception& e) {
    // Only start-up and option handling get here; the modes end in the exit handler.
    StartupFailure(e.what());
  }
}
