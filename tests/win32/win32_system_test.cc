// Random source, local time and TLS trust of the Windows platform layer.
#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <chrono>

#include "platform/platform.h"
#include "win32_test_support.h"

namespace {

using win32_test::ScopedEnv;

TEST(Win32SystemTest, SecureRandomFillsEveryByte) {
  std::array<std::uint8_t, 64> a{}, b{};
  ASSERT_TRUE(platform::SecureRandom(a));
  ASSERT_TRUE(platform::SecureRandom(b));
  EXPECT_NE(a, b);
  // 64 random bytes with no non-zero byte in the last 16 happen once in 2^128 runs.
  bool tail_set = false;
  for (std::size_t i = 48; i < 64; ++i) tail_set |= a[i] != 0;
  EXPECT_TRUE(tail_set) << "the whole buffer is filled";
  EXPECT_TRUE(platform::SecureRandom(std::span<std::uint8_t>()));
}

std::chrono::system_clock::time_point Utc(int y, int mo, int d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
}

// The harness runs this suite with the zone of Rome (TZ=Europe/Rome under Wine); on another
// machine the case table does not apply.
TEST(Win32SystemTest, LocalTimeFollowsTheZoneAndItsDaylightTime) {
  if (win32_test::GetEnv(L"ZORVEK_TEST_ZONE_ROME") != L"1") {
    GTEST_SKIP() << "needs the zone of Rome (ZORVEK_TEST_ZONE_ROME=1)";
  }
  struct Case {
    std::chrono::system_clock::time_point when;
    int year, month, day, hour, minute, second, isdst, yday;
    const char* zone;
  };
  const Case cases[] = {
      {Utc(2024, 3, 7, 8, 5, 3), 2024, 3, 7, 9, 5, 3, 0, 66, "CET"},
      {Utc(2024, 7, 1, 10, 0, 0), 2024, 7, 1, 12, 0, 0, 1, 182, "CEST"},
      {Utc(2023, 12, 31, 23, 30, 0), 2024, 1, 1, 0, 30, 0, 0, 0, "CET"},
      // The last Sunday of March 2024: 01:00 UTC is 03:00 summer time.
      {Utc(2024, 3, 31, 0, 59, 59), 2024, 3, 31, 1, 59, 59, 0, 90, "CET"},
      {Utc(2024, 3, 31, 1, 0, 0), 2024, 3, 31, 3, 0, 0, 1, 90, "CEST"},
      // ... and the last Sunday of October: 01:00 UTC is 02:00 winter time again.
      {Utc(2024, 10, 27, 0, 59, 59), 2024, 10, 27, 2, 59, 59, 1, 300, "CEST"},
      {Utc(2024, 10, 27, 1, 0, 0), 2024, 10, 27, 2, 0, 0, 0, 300, "CET"},
  };
  for (const auto& c : cases) {
    platform::LocalTime t = platform::ToLocalTime(c.when);
    std::string label = std::to_string(c.year) + "-" + std::to_string(c.month) + "-" +
                        std::to_string(c.day) + " " + std::to_string(c.hour);
    EXPECT_EQ(t.fields.tm_year, c.year - 1900) << label;
    EXPECT_EQ(t.fields.tm_mon, c.month - 1) << label;
    EXPECT_EQ(t.fields.tm_mday, c.day) << label;
    EXPECT_EQ(t.fields.tm_hour, c.hour) << label;
    EXPECT_EQ(t.fields.tm_min, c.minute) << label;
    EXPECT_EQ(t.fields.tm_sec, c.second) << label;
    EXPECT_EQ(t.fields.tm_isdst, c.isdst) << label;
    EXPECT_EQ(t.fields.tm_yday, c.yday) << label;
    EXPECT_EQ(t.zone, c.zone) << label;
  }
}

TEST(Win32SystemTest, TlsTrustIsAnExplicitCaFileOnly) {
  struct Case {
    const char* name;
    std::optional<std::wstring> file, dir;
    std::string expected_file;
  };
  const Case cases[] = {
      {"nothing set: the system store", std::nullopt, std::nullopt, ""},
      {"a CA file", L"Z:\\tmp\\ca.pem", std::nullopt, "Z:\\tmp\\ca.pem"},
      {"a non-ASCII CA file", L"C:\\Zertifikate\\Z\u00fcrich.pem", std::nullopt,
       "C:\\Zertifikate\\Z\xc3\xbcrich.pem"},
      // Schannel has no directory of CA files: the directory is not passed on.
      {"a CA directory alone", std::nullopt, L"C:\\certs", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv file(L"SSL_CERT_FILE", c.file);
    ScopedEnv dir(L"SSL_CERT_DIR", c.dir);
    platform::TlsTrust trust = platform::TlsTrustOverride();
    EXPECT_EQ(trust.ca_file, c.expected_file) << c.name;
    EXPECT_EQ(trust.ca_dir, "") << c.name;
  }
}

}  // namespace
