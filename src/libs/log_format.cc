/*
 * Turns entry times into calendar fields, in UTC or local time, and writes them in RFC 3339 or RFC
 * 1123 style, then formats whole entries as JSON lines. ToCivil produces the fields and the offset
 * east of UTC, FormatTime chooses the layout, and JsonLineFormatter merges the three fixed members
 * with the entry's fields into one sorted list before writing it. UTCFormatter only sets the
 * entry's utc flag and passes the entry on to the formatter it holds.
 */
#include "libs/log_format.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>
#include <utility>

#include "libs/json_text.h"
#include "platform/platform.h"

namespace libs {
namespace {

struct CivilTime {
  int year, month, day, weekday;  // weekday 0 = Sunday
  int hour, minute, second;
  long offset_seconds;  // east of UTC
  std::string zone;     // abbreviation, empty when unknown
};

CivilTime ToCivil(std::chrono::system_clock::time_point when, bool utc) {
  using namespace std::chrono;
  // Fractions of a second are dropped, and floor rounds times before the epoch down rather than
  // toward zero.
  auto secs = floor<seconds>(when);
  if (utc) {
    // floor to days gives the UTC midnight, so the remainder is the time of day, 0 to 86399
    // seconds.
    auto day = floor<days>(secs);
    year_month_day ymd(day);
    hh_mm_ss hms(secs - day);
    return {static_cast<int>(ymd.year()),
            static_cast<int>(static_cast<unsigned>(ymd.month())),
            static_cast<int>(static_cast<unsigned>(ymd.day())),
            static_cast<int>(weekday(day).c_encoding()),
            static_cast<int>(hms.hours().count()),
            static_cast<int>(hms.minutes().count()),
            static_cast<int>(hms.seconds().count()),
            0,
            "UTC"};
  }
  platform::LocalTime local = platform::ToLocalTime(when);
  const std::tm& tm = local.fields;
  // The local calendar fields are rebuilt as if they were UTC and the real instant is subtracted
  // to get the offset: a local 11:13:13 against 09:13:13Z gives 7200 seconds, written +02:00.
  sys_days local_day = year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                       day{static_cast<unsigned>(tm.tm_mday)};
  auto local_secs = local_day + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
  return {tm.tm_year + 1900,
          tm.tm_mon + 1,
          tm.tm_mday,
          tm.tm_wday,
          tm.tm_hour,
          tm.tm_min,
          tm.tm_sec,
          static_cast<long>((local_secs - secs).count()),
          std::move(local.zone)};
}

// "+hh:mm" (with_colon) or "+hhmm".
std::string OffsetText(long offset_seconds, bool with_colon) {
  char sign = offset_seconds < 0 ? '-' : '+';
  // Offsets are shown in whole minutes, seconds truncated: 19800 seconds is 330 minutes, giving
  // +05:30 or +0530, and -3600 gives -01:00.
  long minutes = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
  char buf[48];
  std::snprintf(buf, sizeof buf, with_colon ? "%c%02ld:%02ld" : "%c%02ld%02ld", sign, minutes / 60,
                minutes % 60);
  return buf;
}

constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point when, bool utc, TimeStyle style) {
  CivilTime t = ToCivil(when, utc);
  char buf[64];
  if (style == TimeStyle::kRfc3339) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    std::string out = buf;
    // Any zero offset is written Z, including a local zone that happens to be at UTC.
    out += t.offset_seconds == 0 ? std::string("Z") : OffsetText(t.offset_seconds, true);
    return out;
  }
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d ",
                kWeekdays[static_cast<std::size_t>(t.weekday) % 7].data(), t.day,
                kMonths[static_cast<std::size_t>(t.month - 1) % 12].data(), t.year, t.hour,
                t.minute, t.second);
  std::string out = buf;
  // Without a known abbreviation the zone is still named, by its offset.
  out += t.zone.empty() ? OffsetText(t.offset_seconds, false) : t.zone;
  return out;
}

std::string Rfc3339Utc(std::chrono::system_clock::time_point when) {
  return FormatTime(when, true, TimeStyle::kRfc3339);
}

zorvek::Result<std::string> JsonLineFormatter::Format(Entry& entry) const {
  static constexpr std::string_view kReserved[] = {"level", "msg", "time"};
  std::string level_json = JsonString(LevelName(entry.level));
  std::string msg_json = JsonString(entry.message);
  std::string time_json = JsonString(FormatTime(entry.time, entry.utc, style_));

  // Renamed fields sort elsewhere than their original names, so collect and sort all keys.
  std::vector<std::pair<std::string, const std::string*>> members;
  members.reserve(entry.fields.size() + 3);
  for (const auto& [key, value] : entry.fields) {
    bool clashes =
        std::find(std::begin(kReserved), std::end(kReserved), key) != std::end(kReserved);
    // A clash is renamed, and the new key can move in the order: a field named msg becomes
    // fields.msg, which sorts before level instead of after it. The pointers refer to entry.fields
    // and the three local strings, all of which outlive the vector.
    members.emplace_back(clashes ? "fields." + key : key, &value);
  }
  members.emplace_back("level", &level_json);
  members.emplace_back("msg", &msg_json);
  members.emplace_back("time", &time_json);
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string line;
  line.reserve(256);
  line += '{';
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i != 0) line += ',';
    // Keys are escaped here; values are already JSON text and are copied as they are.
    AppendJsonString(line, members[i].first);
    line += ':';
    line += *members[i].second;
  }
  line += "}\n";
  return line;
}

zorvek::Result<std::string> UTCFormatter::Format(Entry& entry) const {
  // This changes the caller's entry, so anything that reads the entry after formatting sees utc
  // set.
  entry.utc = true;
  return inner_->Format(entry);
}

}  // namespace libs
