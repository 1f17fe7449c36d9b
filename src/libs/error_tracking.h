// Reports of error entries to the error-tracking service, as a hook of the agent log.
#pragma once

#include <chrono>
#include <string_view>

#include "common/result.h"
#include "environments/environments.h"
#include "libs/sentry_hook.h"

namespace libs {

// What start-up takes from the build settings; tests give their own.
struct ErrorTrackingSettings {
  std::string_view dsn = environments::SENTRY_DSN;
  std::string_view environment = environments::ENVIRONMENT;
  std::chrono::nanoseconds report_timeout = kReportTimeout;
};

// The environment switch: "Sentry disabled" for LOCAL builds, otherwise initSentry. An error
// means the client could not be set up; its fatal entry has been written and the caller
// exits with status 1.
[[nodiscard]] zorvek::Status StartErrorTracking();
[[nodiscard]] zorvek::Status StartErrorTracking(const ErrorTrackingSettings& settings);

}  // namespace libs
