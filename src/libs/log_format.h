// Formatters of log lines: the JSON line formatter and UTCFormatter over another formatter.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "libs/logger.h"

namespace libs {

// How the JSON line formatter writes the time member.
enum class TimeStyle {
  // 2023-06-27T09:13:13Z in UTC, 2023-06-27T11:13:13+02:00 in local time.
  kRfc3339,
  // Tue, 27 Jun 2023 11:13:13 CEST: weekday, day, month, year, time and zone abbreviation.
  kRfc1123,
};

// One compact JSON object per entry, followed by a line feed: the fields and the members
// level, msg and time, all in ascending byte order of their keys. A field named like one of
// those three is written as "fields.<name>" so that no key appears twice.
class JsonLineFormatter : public Formatter {
 public:
  explicit JsonLineFormatter(TimeStyle style = TimeStyle::kRfc3339) : style_(style) {}
  zorvek::Result<std::string> Format(Entry& entry) const override;

 private:
  TimeStyle style_;
};

// Holds exactly one formatter: converts the entry's time to UTC, then formats with it.
class UTCFormatter : public Formatter {
 public:
  explicit UTCFormatter(std::unique_ptr<Formatter> inner) : inner_(std::move(inner)) {}
  zorvek::Result<std::string> Format(Entry& entry) const override;

 private:
  std::unique_ptr<Formatter> inner_;
};

// RFC 3339 in UTC, whole seconds, ending in Z: 2023-06-27T09:13:13Z.
std::string Rfc3339Utc(std::chrono::system_clock::time_point when);

// The time text of `style` for a time shown in UTC or in local time.
std::string FormatTime(std::chrono::system_clock::time_point when, bool utc, TimeStyle style);

}  // namespace libs
