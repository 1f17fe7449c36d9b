// The agent log's hook that reports entries to the error-tracking service and waits, within
// a limit, for each report to be acknowledged.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "libs/logger.h"
#include "libs/sentry_client.h"

namespace libs {

inline constexpr std::chrono::nanoseconds kReportTimeout = std::chrono::seconds(4);

class SentryHook {
 public:
  // Fails when the hook's own client does not accept the DSN.
  [[nodiscard]] static zorvek::Result<std::unique_ptr<SentryHook>> Make(
      std::string dsn, std::map<std::string, std::string> tags,
      std::chrono::nanoseconds timeout = kReportTimeout);
  // With a client made by the caller (tests bound its HTTP attempts).
  SentryHook(std::unique_ptr<SentryClient> client, std::chrono::nanoseconds timeout);

  // Reports the entry (message, level, time, its fields as extra data) and waits for the
  // outcome, at most the time-out. A report that is not acknowledged in time keeps going in
  // the background and is lost if the process ends first. Safe from several threads.
  [[nodiscard]] zorvek::Status Fire(const Entry& entry) const;

 private:
  std::unique_ptr<SentryClient> client_;
  std::chrono::nanoseconds timeout_;
};

// The level as the service names it; a panic is reported as fatal.
std::string_view SentryLevelName(Level level);

}  // namespace libs
