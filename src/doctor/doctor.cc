/*
 * Runs every check of the diagnostics tool in a fixed order and gathers them into one report. Each
 * empty hook in the options falls back to the process environment, the system clock, the
 * platform's elevation answer or the default services. The run also keeps the registered task
 * definition found by the task check, for the support bundle.
 */
#include "doctor/doctor.h"

#include "doctor/environment_checks.h"
#include "doctor/task_check.h"
#include "environments/environments.h"
#include "platform/platform.h"

namespace doctor {

std::vector<ServiceTarget> DefaultServices() {
  return {ServiceTarget{"enroll", "Enrollment API", std::string(environments::ENROLL_API_URL)},
          ServiceTarget{"dist", "Distribution site", std::string(environments::DIST_URL)}};
}

DoctorRun RunDoctor(const DoctorOptions& options) {
  const EnvLookup env = options.env ? options.env : [](std::string_view name) {
    return platform::EnvironmentVariable(name);
  };
  const Clock now = options.now ? options.now : [] { return std::chrono::system_clock::now(); };
  const std::vector<ServiceTarget> services =
      options.services.empty() ? DefaultServices() : options.services;
  InstallationOptions installation = options.installation;
  // The chosen clock is copied in so the installation checks and the network checks read the same
  // time.
  installation.now = now;

  DoctorRun run;
  auto& checks = run.report.checks;
  checks.push_back(CheckElevation(options.elevated ? options.elevated() : platform::IsElevated()));
  checks.push_back(CheckProxyVariables(services, env));
  for (const ServiceTarget& service : services) {
    for (Check& c : CheckService(service, options.limits, env, now)) checks.push_back(std::move(c));
  }
  for (Check& c : CheckStateAndCertificates(installation)) checks.push_back(std::move(c));
  TaskFindings task = CheckTask(installation);
  checks.push_back(std::move(task.check));
  run.registered_task_xml = std::move(task.definition_xml);
  checks.push_back(CheckUpdater(installation));
  checks.push_back(CheckLogDirectory());
  for (Check& c : CheckFreeSpace(options.min_free_bytes)) checks.push_back(std::move(c));
  checks.push_back(CheckLastLogError());
  return run;
}

}  // namespace doctor
