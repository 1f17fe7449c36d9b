// zorvekagent-doctor: read-only checks of the machine, its network path to the two services
// and its installation. It never sends the OTP, never enrolls and never writes the
// installer's files.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "doctor/check.h"
#include "doctor/host_checks.h"
#include "doctor/installation_checks.h"
#include "doctor/network_checks.h"
#include "doctor/proxy.h"

namespace doctor {

// Production values are the defaults; tests replace the services, the limits and the clock.
struct DoctorOptions {
  // Empty: the enrollment API and the distribution site of the build settings.
  std::vector<ServiceTarget> services;
  NetworkLimits limits;
  InstallationOptions installation;
  EnvLookup env;                   // empty: the process environment
  std::function<bool()> elevated;  // empty: the platform's answer
  Clock now;                       // empty: the system clock
  std::uint64_t min_free_bytes = kMinFreeBytes;
};

// The enrollment API and the distribution site as the installer probes them.
std::vector<ServiceTarget> DefaultServices();

struct DoctorRun {
  Report report;
  // The registered task's definition as the lookup returned it, for the support bundle.
  std::optional<std::string> registered_task_xml;
};

DoctorRun RunDoctor(const DoctorOptions& options);

}  // namespace doctor
