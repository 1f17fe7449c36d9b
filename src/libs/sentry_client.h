// A small client of the error-tracking service's ingestion protocol: one event per envelope,
// posted to the project's envelope endpoint by a background sender, one at a time, in order.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "common/result.h"
#include "libs/dsn.h"

namespace libs {

struct SentryEvent {
  std::chrono::system_clock::time_point time;
  std::string level;  // "fatal", "error", "warning", "info" or "debug"
  std::string message;
  nlohmann::json extra = nlohmann::json::object();  // additional data, any JSON values
};

struct SentryClientOptions {
  std::string dsn;
  bool attach_stacktrace = false;
  std::string environment;                  // left out of events when empty
  std::string release;                      // left out of events when empty
  std::map<std::string, std::string> tags;  // on every event
  // Bounds of one HTTP attempt, so that a silent service cannot hold the sender forever.
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds transfer_timeout{30'000};
  // Delivers one envelope; empty: an HTTPS POST to the DSN's envelope endpoint. Tests replace
  // it to see what the sender does with any outcome, a thrown exception included.
  std::function<zorvek::Status(const std::string& envelope)> transport;
};

class SentryClient {
 public:
  // Fails when the DSN is not accepted. Starts the client's sender thread.
  [[nodiscard]] static zorvek::Result<std::unique_ptr<SentryClient>> Make(
      SentryClientOptions options);

  // Stops the sender: reports not yet started fail, one in flight is abandoned. A client
  // meant to live until the process ends is simply never destroyed, so exit never waits.
  ~SentryClient();
  SentryClient(const SentryClient&) = delete;
  SentryClient& operator=(const SentryClient&) = delete;

  // Queues the event; the future gives the outcome of its delivery: success on a 2xx answer,
  // otherwise the transport's error text or the answered status.
  std::future<zorvek::Status> Send(SentryEvent event);

  const SentryClientOptions& options() const;
  const Dsn& dsn() const;

  struct Shared;

 private:
  explicit SentryClient(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

// RFC 3339 in UTC with milliseconds, e.g. 2023-06-27T09:13:13.123Z.
std::string FormatRfc3339Utc(std::chrono::system_clock::time_point when);

// 32 lower-case hexadecimal digits from the cryptographic random source.
[[nodiscard]] zorvek::Result<std::string> NewEventId();

// The event's JSON as the service reads it.
std::string EncodeEvent(const SentryClientOptions& options, const SentryEvent& event,
                        const std::string& event_id);

// Envelope header line, item header line and event, each ending in a line feed.
std::string EncodeEnvelope(const Dsn& dsn, const std::string& event_id,
                           std::chrono::system_clock::time_point sent_at,
                           const std::string& event_json);

}  // namespace libs
