#include "libs/error_tracking.h"

#include <map>
#include <memory>
#include <string>

#include "libs/agent_log.h"
#include "libs/cert_identity.h"
#include "libs/state.h"

namespace libs {
namespace {

// The process-wide client lives until the process ends and is never torn down, so exit
// never waits for it. Only tests start up twice and replace it.
SentryClient* g_client = nullptr;

zorvek::Status initSentry(const ErrorTrackingSettings& settings) {
  SentryClientOptions options;
  options.dsn = std::string(settings.dsn);
  options.attach_stacktrace = true;
  options.environment = std::string(settings.environment);
  options.release = std::string(environments::AGENT_SHORT_SHA);
  auto client = SentryClient::Make(std::move(options));
  if (!client) {
    std::string text = "Sentry client initialization failed: " + client.error().text;
    LogPlain(Level::kFatal, text);
    return zorvek::Fail(std::move(text));
  }
  delete g_client;
  g_client = client->release();

  // Fixed now: a certificate or state written later in this run shows up in the next run.
  std::map<std::string, std::string> tags = {
      {"environment", std::string(settings.environment)},
      {"agent_version", std::string(environments::AGENT_SHORT_SHA)},
      {"execution_uuid", ExecutionUuid()},
      {"os", "windows"},
  };
  if (auto id = GetOrvantaIDFromCert(); id) tags["orvanta_id"] = *id;
  if (auto state = LoadState(); state) tags["machine_id"] = state->MachineID;

  auto made = SentryHook::Make(std::string(settings.dsn), std::move(tags), settings.report_timeout);
  if (!made) return {};  // reporting is optional once the main client is up
  // Owned by the agent logger's hooks, which live as long as the logger.
  std::shared_ptr<const SentryHook> hook = std::move(*made);
  for (Level level : {Level::kPanic, Level::kFatal, Level::kError}) {
    AgentLogger().AddHook(level, [hook](const Entry& entry) { return hook->Fire(entry); });
  }
  return {};
}

}  // namespace

zorvek::Status StartErrorTracking() { return StartErrorTracking(ErrorTrackingSettings{}); }

zorvek::Status StartErrorTracking(const ErrorTrackingSettings& settings) {
  if (settings.environment == "LOCAL") {
    LogPlain(Level::kInfo, "Sentry disabled");
    return {};
  }
  return initSentry(settings);
}

}  // namespace libs
