// zorvekagent-doctor: runs the read-only checks, prints them (text or JSON), and on request
// writes a support bundle.
#include <chrono>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "doctor/bundle.h"
#include "doctor/doctor.h"
#include "doctor/options.h"
#include "doctor/report.h"
#include "environments/environments.h"
#include "platform/platform.h"

namespace {

// Keeps what follows the last slash of either kind, so "dir/zorvekagent-doctor" becomes
// "zorvekagent-doctor"; a name without a slash is returned whole.
std::string ProgramName(const std::string& invocation) {
  auto slash = invocation.find_last_of("/\\");
  return slash == std::string::npos ? invocation : invocation.substr(slash + 1);
}

// Splits the time point into its whole day and the time since midnight to print UTC as
// YYYY-MM-DDTHH:MM:SSZ; the floors drop any fraction of a second.
std::string UtcNow(std::chrono::system_clock::time_point now) {
  auto days = std::chrono::floor<std::chrono::days>(now);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::seconds>(now - days)};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<long>(hms.hours().count()),
                static_cast<long>(hms.minutes().count()), static_cast<long>(hms.seconds().count()));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything can load a library: none may come from beside the executable, which is
  // run elevated, often from a download folder.
  if (auto st = platform::RestrictLibrarySearch(); !st) {
    (void)platform::WriteStderr(st.error().text + "\n");
    return 2;
  }
  std::vector<std::string> args = platform::CommandLineArguments(argc, argv);
  const std::string program = ProgramName(platform::InvocationPath(argc, argv));
  std::span<const std::string> options(args);
  // The first argument is the program itself, so only the rest are parsed as options; an empty
  // list stays empty.
  if (!options.empty()) options = options.subspan(1);
  doctor::CommandLine command = doctor::ParseCommandLine(options);
  // Help exits with 0; a bad command line exits with 2 and writes the error and the usage text to
  // standard error.
  switch (command.outcome) {
    case doctor::CommandLine::Outcome::kHelp:
      (void)platform::WriteStdout(doctor::UsageText(program));
      return 0;
    case doctor::CommandLine::Outcome::kError:
      (void)platform::WriteStderr(command.error + "\n" + doctor::UsageText(program));
      return 2;
    case doctor::CommandLine::Outcome::kRun:
      break;
  }

  const auto started = std::chrono::system_clock::now();
  doctor::DoctorRun run = doctor::RunDoctor(doctor::DoctorOptions{});
  doctor::ReportMeta meta{std::string(environments::AGENT_SHORT_SHA), UtcNow(started)};
  // Rendered even when text output is chosen, because the support bundle embeds the JSON report.
  const std::string json = doctor::RenderJson(run.report, meta);
  (void)platform::WriteStdout(command.json ? json : doctor::RenderText(run.report));

  // The report decides the exit status; a bundle that cannot be written replaces it with 1, a
  // written one leaves it as it is.
  int status = doctor::ExitStatus(run.report);
  if (!command.bundle_path.empty()) {
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count();
    // The start time, in whole seconds since the epoch, is the same instant as the timestamp in
    // the report metadata.
    auto bundle = doctor::WriteBundle(command.bundle_path, json, run.registered_task_xml, seconds);
    if (!bundle) {
      (void)platform::WriteStderr("Support bundle not written: " + bundle.error().text + "\n");
      return 1;
    }
    // On standard error, so --json output stays one document.
    (void)platform::WriteStderr("Support bundle written: " + command.bundle_path + " (" +
                                std::to_string(bundle->entries.size()) + " files, " +
                                std::to_string(bundle->omitted_lines.size()) +
                                " lines left out, see MANIFEST.txt)\n");
  }
  return status;
}
