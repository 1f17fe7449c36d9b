// The agent log's hook that reports entries to the error-tracking service and waits, within
// a limit, for each report to be acknowledged.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/result.h"
#include "libs/agent_log.h"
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

  // Reports one entry and waits for the outcome, at most the time-out. A report that is not
  // acknowledged in time keeps going in the background and is lost if the process ends.
  // Safe to call from several threads at once.
  [[nodiscard]] zorvek::Status Fire(Level level, std::string_view message,
                                    std::chrono::system_clock::time_point time,
                                    const nlohmann::json& fields) const;

  const SentryClient& client() const { return *client_; }

 private:
  std::unique_ptr<SentryClient> client_;
  std::chrono::nanoseconds timeout_;
};

// The level as the service names it; a panic is reported as fatal.
std::string_view SentryLevelName(Level level);

// A duration the way the report failures print it: "4s", "250ms", "1m30s", "1.5s".
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace libs
