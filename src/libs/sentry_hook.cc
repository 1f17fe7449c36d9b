/*
 * Turns a log entry into an error-tracking event, sends it through the hook's own SentryClient and
 * waits up to the hook's time-out for the delivery outcome. Make builds that client from a DSN and
 * tags. Fire maps the level, copies time and message, and turns each field's JSON text into a JSON
 * value.
 */
#include "libs/sentry_hook.h"

#include "libs/duration_text.h"

namespace libs {

std::string_view SentryLevelName(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
    case Level::kTrace:
      return "debug";
  }
  // Reached only for a value outside the listed enumerators, which is reported as an error.
  return "error";
}

zorvek::Result<std::unique_ptr<SentryHook>> SentryHook::Make(
    std::string dsn, std::map<std::string, std::string> tags, std::chrono::nanoseconds timeout) {
  SentryClientOptions options;
  options.dsn = std::move(dsn);
  options.tags = std::move(tags);
  auto client = SentryClient::Make(std::move(options));
  if (!client) return std::unexpected(client.error());
  return std::make_unique<SentryHook>(std::move(*client), timeout);
}

SentryHook::SentryHook(std::unique_ptr<SentryClient> client, std::chrono::nanoseconds timeout)
    : client_(std::move(client)), timeout_(timeout) {}

zorvek::Status SentryHook::Fire(const Entry& entry) const {
  SentryEvent event;
  event.time = entry.time;
  event.level = std::string(SentryLevelName(entry.level));
  event.message = entry.message;
  // Field values are JSON texts already; keep them as values, not as quoted strings.
  for (const auto& [key, value] : entry.fields) {
    // With exceptions off, bad JSON yields a discarded value instead of throwing: field text "42"
    // becomes the number 42, while "abc" is kept as the string "abc".
    nlohmann::json parsed = nlohmann::json::parse(value, nullptr, false);
    event.extra[key] = parsed.is_discarded() ? nlohmann::json(value) : std::move(parsed);
  }
  std::future<zorvek::Status> outcome = client_->Send(std::move(event));
  // On time-out the future is dropped unread.
  if (outcome.wait_for(timeout_) != std::future_status::ready) {
    return zorvek::Fail("no response from sentry server in " + DurationText(timeout_));
  }
  try {
    // get rethrows any exception the sender stored in place of a status.
    return outcome.get();
  } catch (const std::exception& e) {
    // The sender gave up on this report without an outcome (it cannot end otherwise).
    return zorvek::Fail(std::string("no outcome from the error report sender: ") + e.what());
  }
}

}  // namespace libs
