#include "libs/sentry_hook.h"

#include <cstdint>

namespace libs {
namespace {

// Splits off `digits` decimal places of v: the fraction text (".5", or empty when it is all
// zeros, trailing zeros dropped) and what is left above it.
std::string Fraction(std::uint64_t& v, int digits) {
  std::string out;
  bool significant = false;
  for (int i = 0; i < digits; ++i) {
    char digit = static_cast<char>('0' + v % 10);
    significant = significant || digit != '0';
    if (significant) out.insert(out.begin(), digit);
    v /= 10;
  }
  return out.empty() ? out : "." + out;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  std::int64_t count = d.count();
  std::string sign = count < 0 ? "-" : "";
  std::uint64_t u =
      count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  if (u == 0) return "0s";
  if (u < 1'000'000'000) {
    if (u < 1000) return sign + std::to_string(u) + "ns";
    int digits = u < 1'000'000 ? 3 : 6;
    std::string unit = u < 1'000'000 ? "\xc2\xb5s" : "ms";
    std::string frac = Fraction(u, digits);
    return sign + std::to_string(u) + frac + unit;
  }
  std::string frac = Fraction(u, 9);
  std::string out = std::to_string(u % 60) + frac + "s";
  u /= 60;
  if (u > 0) {
    out = std::to_string(u % 60) + "m" + out;
    u /= 60;
    if (u > 0) out = std::to_string(u) + "h" + out;
  }
  return sign + out;
}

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

zorvek::Status SentryHook::Fire(Level level, std::string_view message,
                                std::chrono::system_clock::time_point time,
                                const nlohmann::json& fields) const {
  SentryEvent event;
  event.time = time;
  event.level = std::string(SentryLevelName(level));
  event.message = std::string(message);
  if (fields.is_object()) event.extra = fields;
  std::future<zorvek::Status> outcome = client_->Send(std::move(event));
  if (outcome.wait_for(timeout_) != std::future_status::ready) {
    return zorvek::Fail("no response from sentry server in " + DurationText(timeout_));
  }
  return outcome.get();
}

}  // namespace libs
