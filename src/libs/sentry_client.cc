/*
 * Queues error reports and sends them to a Sentry service from one background thread. Send draws
 * an event id, queues the event with a promise and returns its future. The sender thread started
 * in Make takes reports in order, builds an envelope with EncodeEvent and EncodeEnvelope, sends it
 * through the configured transport or curl, and sets the promise. The client and the thread share
 * the state below through a shared_ptr; the destructor sets closing, fails every queued report,
 * wakes the thread and joins it.
 */
#include "libs/sentry_client.h"

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "environments/environments.h"
#include "helpers/curl.h"
#include "platform/platform.h"

namespace libs {

// Reached by both the client and the sender thread; `mutex` guards `queue`, and `wake` tells the
// sender that a report or closing arrived.
struct SentryClient::Shared {
  SentryClientOptions options;
  Dsn dsn;
  std::string url;
  std::string auth_header;

  // The promise is set by the sender after delivery, or by the destructor when the report is
  // dropped.
  struct Pending {
    SentryEvent event;
    std::string event_id;
    std::promise<zorvek::Status> outcome;
  };
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Pending> queue;
  // Atomic because AbortWhenClosing reads it from inside a transfer without holding the mutex.
  std::atomic<bool> closing{false};
  std::thread sender;
};

namespace {

using SharedState = SentryClient::Shared;

// An already-fulfilled future, so a report that never reached the queue is answered the same way
// as a queued one.
std::future<zorvek::Status> Ready(zorvek::Status status) {
  std::promise<zorvek::Status> promise;
  promise.set_value(std::move(status));
  return promise.get_future();
}

// Lets the destructor abandon an attempt that is waiting on a slow service.
int AbortWhenClosing(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes curl abort the transfer, so Perform fails and the report's outcome is a
  // failure.
  return static_cast<SharedState*>(user)->closing.load() ? 1 : 0;
}

// Claims every byte so curl keeps going; the answer's body is ignored and only its status counts.
std::size_t DiscardBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

zorvek::Status Post(SharedState& shared, const std::string& body) {
  auto easy = helpers::CurlEasy::Make();
  if (!easy) return zorvek::Fail("sending error report", easy.error());
  CURL* h = easy->get();
  curl_easy_setopt(h, CURLOPT_URL, shared.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // curl does not copy POSTFIELDS data, so `body` must outlive Perform; here it lives in Deliver's
  // frame.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(shared.options.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(shared.options.transfer_timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, DiscardBody);
  // Without turning progress on, curl never calls the XFERINFO callback and a close could not cut
  // a slow send short.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, AbortWhenClosing);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &shared);
  easy->AddHeader("Content-Type: application/x-sentry-envelope");
  easy->AddHeader(shared.auth_header);
  easy->AddHeader("Expect:");  // no 100-continue round trip for a small body
  easy->ApplyTlsTrust();
  if (auto sent = easy->Perform(); !sent) return zorvek::Fail("sending error report", sent.error());
  long status = easy->ResponseCode();
  // Any status outside 2xx, for example 429 or 500, fails with the number in the text.
  if (status < 200 || status > 299) {
    return zorvek::Fail("sending error report: the server answered with status " +
                        std::to_string(status));
  }
  return {};
}

// One report's outcome. Whatever goes wrong while it is built or sent (memory, a library's
// exception) is that report's failure, never the sender's end.
zorvek::Status Deliver(SharedState& shared, const SharedState::Pending& pending) noexcept {
  try {
    std::string body =
        EncodeEnvelope(shared.dsn, pending.event_id, std::chrono::system_clock::now(),
                       EncodeEvent(shared.options, pending.event, pending.event_id));
    // A transport set in the options replaces the network post entirely.
    return shared.options.transport ? shared.options.transport(body) : Post(shared, body);
  } catch (const std::exception& e) {
    return zorvek::Fail(std::string("sending error report: ") + e.what());
  } catch (...) {
    return zorvek::Fail("sending error report: unrecognised exception");
  }
}

// The sender thread's body. A background thread must never end the process, so nothing
// leaves it; should waiting itself fail, the thread ends and later reports time out in the
// hook instead.
void RunSender(const std::shared_ptr<SharedState>& shared) noexcept {
  try {
    for (;;) {
      SharedState::Pending pending;
      {
        std::unique_lock lock(shared->mutex);
        shared->wake.wait(lock, [&] { return shared->closing.load() || !shared->queue.empty(); });
        // Closing wins over queued work; the destructor has already taken the queue and fails
        // those reports itself.
        if (shared->closing.load()) return;
        pending = std::move(shared->queue.front());
        shared->queue.pop_front();
      }
      // Delivered outside the lock, so Send does not block while a report is on the network.
      pending.outcome.set_value(Deliver(*shared, pending));
    }
  } catch (...) {
  }
}

}  // namespace

zorvek::Result<std::unique_ptr<SentryClient>> SentryClient::Make(SentryClientOptions options) {
  auto dsn = ParseDsn(options.dsn);
  if (!dsn) return std::unexpected(dsn.error());
  auto shared = std::make_shared<Shared>();
  shared->options = std::move(options);
  shared->dsn = std::move(*dsn);
  shared->url = EnvelopeUrl(shared->dsn);
  shared->auth_header = "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=zorvekagent/" +
                        std::string(environments::AGENT_SHORT_SHA) +
                        ", sentry_key=" + shared->dsn.public_key;
  try {
    // The thread holds its own copy of the shared_ptr; if it cannot start, the state is freed and
    // no client is made.
    shared->sender = std::thread(RunSender, shared);
  } catch (const std::system_error& e) {
    return zorvek::Fail(std::string("starting the error report sender: ") + e.what());
  }
  return std::unique_ptr<SentryClient>(new SentryClient(std::move(shared)));
}

SentryClient::SentryClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

SentryClient::~SentryClient() {
  std::deque<Shared::Pending> abandoned;
  {
    std::lock_guard lock(shared_->mutex);
    // Set under the mutex so the sender cannot test its wait predicate between this store and the
    // notify and then sleep forever.
    shared_->closing = true;
    abandoned.swap(shared_->queue);
  }
  shared_->wake.notify_all();
  // Each dropped report's caller learns of it through its future instead of waiting on an unset
  // promise.
  for (auto& pending : abandoned) {
    pending.outcome.set_value(zorvek::Fail("error report dropped: the client was closed"));
  }
  // Waits out a delivery in progress; a curl transfer stops at its next progress call, while a
  // custom transport runs to its end.
  if (shared_->sender.joinable()) shared_->sender.join();
}

std::future<zorvek::Status> SentryClient::Send(SentryEvent event) {
  auto id = NewEventId();
  // Without an id nothing is queued; the caller gets a failed future at once.
  if (!id) return Ready(zorvek::Fail("sending error report", id.error()));
  Shared::Pending pending{std::move(event), std::move(*id), {}};
  std::future<zorvek::Status> outcome = pending.outcome.get_future();
  {
    std::lock_guard lock(shared_->mutex);
    shared_->queue.push_back(std::move(pending));
  }
  shared_->wake.notify_one();
  return outcome;
}

const SentryClientOptions& SentryClient::options() const { return shared_->options; }
const Dsn& SentryClient::dsn() const { return shared_->dsn; }

std::string FormatRfc3339Utc(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Milliseconds are floored, so a time 1500.9 ms after midnight UTC prints as "T00:00:01.500Z".
  auto ms = floor<milliseconds>(when);
  auto day = floor<days>(ms);
  year_month_day date{day};
  hh_mm_ss time{ms - day};
  std::array<char, 32> buf{};
  std::snprintf(buf.data(), buf.size(), "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                static_cast<int>(time.subseconds().count()));
  return buf.data();
}

zorvek::Result<std::string> NewEventId() {
  std::array<std::uint8_t, 16> bytes{};
  // 16 random bytes become 32 lowercase hex digits, high nibble first: byte 0xa7 gives "a7".
  if (auto drawn = platform::SecureRandom(bytes); !drawn) return std::unexpected(drawn.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (std::uint8_t b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 0xf];
  }
  return id;
}

std::string EncodeEvent(const SentryClientOptions& options, const SentryEvent& event,
                        const std::string& event_id) {
  // Tags come from the client's options, extra from the event; environment and release are added
  // only when set.
  nlohmann::json j = {
      {"event_id", event_id}, {"timestamp", FormatRfc3339Utc(event.time)},
      {"level", event.level}, {"logentry", {{"message", event.message}}},
      {"platform", "native"}, {"tags", options.tags},
      {"extra", event.extra},
  };
  if (!options.environment.empty()) j["environment"] = options.environment;
  if (!options.release.empty()) j["release"] = options.release;
  // Texts that are not valid UTF-8 (a host name, a service's answer) must not stop a report.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string EncodeEnvelope(const Dsn& dsn, const std::string& event_id,
                           std::chrono::system_clock::time_point sent_at,
                           const std::string& event_json) {
  nlohmann::json header = {
      {"event_id", event_id}, {"dsn", dsn.text}, {"sent_at", FormatRfc3339Utc(sent_at)}};
  // The length is the event JSON's byte count; the envelope is header, item header and event, each
  // on its own line.
  nlohmann::json item = {{"type", "event"}, {"length", event_json.size()}};
  return header.dump() + "\n" + item.dump() + "\n" + event_json + "\n";
}

}  // namespace libs
