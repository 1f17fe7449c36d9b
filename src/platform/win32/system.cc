// Random source, local time and TLS trust on Windows.

// <windows.h> comes before the other system headers.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <cstdlib>
#include <cwchar>

#include "platform/platform.h"
#include "platform/win32/wide.h"

namespace platform {
namespace {

using win32::ErrorText;
using win32::Narrow;

#if defined(ZORVEK_TEST_SEAMS) && ZORVEK_TEST_SEAMS
std::string Environment(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return Narrow(value);
}
#endif

// Windows names zones in full ("W. Europe Standard Time"), in the user's language. The
// usual abbreviations of the common zones come from their key names, which are English
// everywhere; any other zone is shortened to the capitals of its name, "WAST" for "W.
// Australia Standard Time".
struct ZoneAbbreviation {
  const wchar_t* key;
  const char* standard;
  const char* daylight;
};
constexpr ZoneAbbreviation kZones[] = {
    {L"UTC", "UTC", "UTC"},
    {L"GMT Standard Time", "GMT", "BST"},
    {L"Greenwich Standard Time", "GMT", "GMT"},
    {L"W. Europe Standard Time", "CET", "CEST"},
    {L"Central Europe Standard Time", "CET", "CEST"},
    {L"Central European Standard Time", "CET", "CEST"},
    {L"Romance Standard Time", "CET", "CEST"},
    {L"E. Europe Standard Time", "EET", "EEST"},
    {L"FLE Standard Time", "EET", "EEST"},
    {L"GTB Standard Time", "EET", "EEST"},
    {L"Russian Standard Time", "MSK", "MSK"},
    {L"Israel Standard Time", "IST", "IDT"},
    {L"India Standard Time", "IST", "IST"},
    {L"China Standard Time", "CST", "CST"},
    {L"Tokyo Standard Time", "JST", "JST"},
    {L"AUS Eastern Standard Time", "AEST", "AEDT"},
    {L"Atlantic Standard Time", "AST", "ADT"},
    {L"Eastern Standard Time", "EST", "EDT"},
    {L"Central Standard Time", "CST", "CDT"},
    {L"Mountain Standard Time", "MST", "MDT"},
    {L"US Mountain Standard Time", "MST", "MST"},
    {L"Pacific Standard Time", "PST", "PDT"},
    {L"Alaskan Standard Time", "AKST", "AKDT"},
    {L"Hawaiian Standard Time", "HST", "HST"},
};

std::string ZoneName(bool daylight, const TIME_ZONE_INFORMATION& zone) {
  DYNAMIC_TIME_ZONE_INFORMATION dynamic{};
  if (::GetDynamicTimeZoneInformation(&dynamic) != TIME_ZONE_ID_INVALID) {
    for (const auto& z : kZones) {
      if (std::wcscmp(dynamic.TimeZoneKeyName, z.key) == 0) {
        return daylight ? z.daylight : z.standard;
      }
    }
  }
  std::string out;
  for (const wchar_t* p = daylight ? zone.DaylightName : zone.StandardName; *p != L'\0'; ++p) {
    if (*p >= L'A' && *p <= L'Z') out.push_back(static_cast<char>(*p));
  }
  return out;
}

constexpr std::int64_t kUnixEpochIn100ns = 116444736000000000LL;

}  // namespace

Status SecureRandom(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    std::size_t left = out.size() - done;
    ULONG chunk = left > 0x10000000 ? 0x10000000 : static_cast<ULONG>(left);
    NTSTATUS status =
        ::BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      return zorvek::Fail("BCryptGenRandom: status " + std::to_string(static_cast<long>(status)));
    }
    done += chunk;
  }
  return {};
}

LocalTime ToLocalTime(std::chrono::system_clock::time_point when) {
  LocalTime out;
  auto since_epoch =
      std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  std::int64_t ticks = since_epoch * 10 + kUnixEpochIn100ns;
  FILETIME utc_ft{static_cast<DWORD>(ticks & 0xffffffff), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  // The zone's rules for the year in question (daylight-time dates change over the years).
  TIME_ZONE_INFORMATION zone{};
  bool converted = ::FileTimeToSystemTime(&utc_ft, &utc) &&
                   ::GetTimeZoneInformationForYear(utc.wYear, nullptr, &zone) &&
                   ::SystemTimeToTzSpecificLocalTime(&zone, &utc, &local);
  if (!converted) {
    ::GetTimeZoneInformation(&zone);
    ::GetLocalTime(&local);
  }
  out.fields.tm_year = local.wYear - 1900;
  out.fields.tm_mon = local.wMonth - 1;
  out.fields.tm_mday = local.wDay;
  out.fields.tm_hour = local.wHour;
  out.fields.tm_min = local.wMinute;
  out.fields.tm_sec = local.wSecond;
  out.fields.tm_wday = local.wDayOfWeek;
  // Daylight time is in effect when the local time is UTC shifted by the daylight bias.
  // Both sides in whole milliseconds, as SYSTEMTIME holds them, so the difference is exact.
  FILETIME local_ft{};
  FILETIME utc_ms_ft{};
  bool daylight = false;
  if (converted && ::SystemTimeToFileTime(&local, &local_ft) &&
      ::SystemTimeToFileTime(&utc, &utc_ms_ft)) {
    auto as_ticks = [](const FILETIME& ft) {
      return (static_cast<std::int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    };
    std::int64_t bias_minutes = (as_ticks(utc_ms_ft) - as_ticks(local_ft)) / 600000000LL;
    daylight = zone.DaylightBias != 0 && bias_minutes == zone.Bias + zone.DaylightBias;
  }
  out.fields.tm_isdst = daylight ? 1 : 0;
  // Day of the year from the month table.
  static constexpr int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  int year = local.wYear;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  out.fields.tm_yday = kDaysBefore[local.wMonth - 1] + local.wDay - 1 + (leap && local.wMonth > 2);
  out.zone = ZoneName(daylight, zone);
  return out;
}

TlsTrust TlsTrustOverride() {
  TlsTrust trust;
#if defined(ZORVEK_TEST_SEAMS) && ZORVEK_TEST_SEAMS
  // Test builds only: the tests' CA file replaces the system store (Schannel has no
  // directory of CA files). The product trusts the Windows store alone: a variable that
  // another tool or another session set must never decide whom the installer trusts.
  trust.ca_file = Environment(L"SSL_CERT_FILE");
#endif
  return trust;
}

}  // namespace platform
