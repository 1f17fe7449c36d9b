/*
 * Tests the logger: the JSON line format, the wrapper that converts an entry to UTC, time styles
 * in a fixed zone, and Logger's level filter, hooks, formatter failures, fan-out writers and
 * thread safety. Logger::Write stamps each entry with the injected clock and drops it below the
 * minimum level. It runs the hooks registered for that exact level before writing the formatted
 * line to its output. Any failure becomes a text line on the separate diagnostics writer. The
 * fixture injects the clock and both writers, so every expected line is exact.
 */
#include "libs/logger.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "capture_writer.h"
#include "libs/log_format.h"

namespace {

using namespace std::chrono;
using testing_support::CaptureWriter;
using testing_support::RefusingWriter;

// The milliseconds never appear in any expected output, so times are printed to whole seconds.
const system_clock::time_point kJune27 =
    sys_days{2023y / 6 / 27} + 9h + 13min + 13s + 456ms;  // a Tuesday

// A formatter error fails the test here, and the empty fallback then makes the caller's comparison
// show the difference as well.
std::string FormatWith(const libs::Formatter& formatter, libs::Entry entry) {
  auto line = formatter.Format(entry);
  EXPECT_TRUE(line.has_value());
  return line.value_or("");
}

// The inner formatter's default style is evidently RFC 3339, because the UTC time ends in "Z".
libs::UTCFormatter UtcJson() {
  return libs::UTCFormatter(std::make_unique<libs::JsonLineFormatter>());
}

TEST(JsonLineFormatterTest, PlainEntryHasLevelMsgTimeOnly) {
  libs::Entry entry{kJune27, false, libs::Level::kInfo, "Sentry disabled", {}};
  EXPECT_EQ(FormatWith(UtcJson(), entry),
            "{\"level\":\"info\",\"msg\":\"Sentry disabled\",\"time\":\"2023-06-27T09:13:13Z\"}\n");
}

// Keys are sorted by byte value, so "Alpha" comes before lower-case keys. Field values are raw
// JSON inserted unquoted, with their own member order kept. A field named "level" would clash with
// the built-in key, so it is renamed "fields.level".
TEST(JsonLineFormatterTest, MembersSortedByKeyBytesAndValuesKeptVerbatim) {
  libs::Entry entry{kJune27, false, libs::Level::kWarning, "m", {}};
  entry.fields = {{"zeta", "1"},
                  {"Alpha", "{\"MachineID\":\"x\",\"Enabled\":true}"},
                  {"mid", "\"v\""},
                  {"level", "\"clash\""}};
  EXPECT_EQ(FormatWith(UtcJson(), entry),
            "{\"Alpha\":{\"MachineID\":\"x\",\"Enabled\":true},\"fields.level\":\"clash\","
            "\"level\":\"warning\",\"mid\":\"v\",\"msg\":\"m\",\"time\":\"2023-06-27T09:13:13Z\","
            "\"zeta\":1}\n");
}

TEST(JsonLineFormatterTest, MessageAndKeysEscaped) {
  libs::Entry entry{kJune27, false, libs::Level::kError, "a<b>&c\n\x01\xff\"", {}};
  entry.fields = {{"k\"", "0"}};
  EXPECT_EQ(FormatWith(UtcJson(), entry),
            "{\"k\\\"\":0,\"level\":\"error\",\"msg\":\"a\\u003cb\\u003e\\u0026c\\n\\u0001"
            "\\ufffd\\\"\",\"time\":\"2023-06-27T09:13:13Z\"}\n");
}

// The enum runs from panic at 0 to trace at 6, so a larger number is less severe.
TEST(JsonLineFormatterTest, LevelNames) {
  const char* names[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  for (std::uint32_t i = 0; i < 7; ++i) {
    EXPECT_EQ(libs::LevelName(static_cast<libs::Level>(i)), names[i]);
  }
}

// Local time needs a known zone: a POSIX TZ rule for central Europe, no zone files needed.
class LocalZone : public ::testing::Test {
 protected:
  // The caller's TZ is saved so TearDown can restore it. tzset is called after setenv so that
  // later local-time conversions see the new rule, which puts the zone one hour east of UTC with
  // summer time.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // When empty, TZ was unset, so TearDown unsets it instead of setting an empty value.
  std::optional<std::string> saved_;
};

// The summer instant is two hours ahead locally, with the CEST abbreviation and "+02:00". The
// winter instant is one hour ahead, with CET and "+01:00". In UTC, RFC 1123 names the zone "UTC"
// while RFC 3339 uses "Z".
TEST_F(LocalZone, TimeStylesInLocalTimeAndAfterUtcConversion) {
  const system_clock::time_point january = sys_days{2024y / 1 / 1} + 0h + 30min;  // Monday
  struct Case {
    system_clock::time_point when;
    bool utc;
    libs::TimeStyle style;
    std::string expected;
  } cases[] = {
      {kJune27, false, libs::TimeStyle::kRfc1123, "Tue, 27 Jun 2023 11:13:13 CEST"},
      {kJune27, true, libs::TimeStyle::kRfc1123, "Tue, 27 Jun 2023 09:13:13 UTC"},
      {kJune27, false, libs::TimeStyle::kRfc3339, "2023-06-27T11:13:13+02:00"},
      {kJune27, true, libs::TimeStyle::kRfc3339, "2023-06-27T09:13:13Z"},
      {january, false, libs::TimeStyle::kRfc1123, "Mon, 01 Jan 2024 01:30:00 CET"},
      {january, false, libs::TimeStyle::kRfc3339, "2024-01-01T01:30:00+01:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(libs::FormatTime(c.when, c.utc, c.style), c.expected) << c.expected;
  }
}

// UTCFormatter's Format takes the entry by reference and leaves it marked as UTC, so the caller's
// entry stays converted after the call.
TEST_F(LocalZone, UtcFormatterConvertsTheEntryBeforeItsInnerFormatterRuns) {
  libs::Entry entry{kJune27, false, libs::Level::kInfo, "x", {}};
  libs::JsonLineFormatter local(libs::TimeStyle::kRfc1123);
  EXPECT_EQ(FormatWith(local, entry),
            "{\"level\":\"info\",\"msg\":\"x\",\"time\":\"Tue, 27 Jun 2023 11:13:13 CEST\"}\n");
  libs::UTCFormatter utc(std::make_unique<libs::JsonLineFormatter>(libs::TimeStyle::kRfc1123));
  auto line = utc.Format(entry);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line,
            "{\"level\":\"info\",\"msg\":\"x\",\"time\":\"Tue, 27 Jun 2023 09:13:13 UTC\"}\n");
  EXPECT_TRUE(entry.utc);
}

// A formatter that counts its calls, or fails.
class ProbeFormatter : public libs::Formatter {
 public:
  explicit ProbeFormatter(int* calls, std::string error = "") : calls_(calls), error_(error) {}
  // Each call is counted before the error check, so a failing format still shows up in the count.
  zorvek::Result<std::string> Format(libs::Entry& entry) const override {
    ++*calls_;
    if (!error_.empty()) return zorvek::Fail(error_);
    return std::string(libs::LevelName(entry.level)) + " " + entry.message + "\n";
  }

 private:
  int* calls_;
  std::string error_;
};

struct LoggerFixture : ::testing::Test {
  // The fixed clock gives every line the same timestamp. The level and formatter keep their
  // defaults unless a test changes them.
  LoggerFixture() {
    logger.SetClock([] { return kJune27; });
    logger.SetOutput(out);
    logger.SetDiagnostics(diag);
  }
  libs::Logger logger;
  std::shared_ptr<CaptureWriter> out = std::make_shared<CaptureWriter>();
  std::shared_ptr<CaptureWriter> diag = std::make_shared<CaptureWriter>();
};

TEST_F(LoggerFixture, DefaultsWriteJsonLinesAtInfoAndAbove) {
  logger.Write(libs::Level::kInfo, "shown");
  logger.Write(libs::Level::kDebug, "hidden");
  logger.Write(libs::Level::kTrace, "hidden");
  // A level past trace is less severe than the default minimum of info, so it is dropped.
  logger.Write(static_cast<libs::Level>(9), "hidden");
  EXPECT_EQ(out->text(),
            "{\"level\":\"info\",\"msg\":\"shown\",\"time\":\"2023-06-27T09:13:13Z\"}\n");
  EXPECT_EQ(diag->text(), "");
}

// The level check comes before formatting and before the hooks, so an entry below the minimum
// costs neither, even when a hook is registered for its level.
TEST_F(LoggerFixture, EntriesBelowTheMinimumCostNoFormattingAndNoHook) {
  int formats = 0, hook_calls = 0;
  logger.SetFormatter(std::make_unique<ProbeFormatter>(&formats));
  logger.AddHook(libs::Level::kTrace, [&](const libs::Entry&) -> zorvek::Status {
    ++hook_calls;
    return {};
  });
  logger.Write(libs::Level::kTrace, "t");
  EXPECT_EQ(formats, 0);
  EXPECT_EQ(hook_calls, 0);
  EXPECT_EQ(out->text(), "");

  logger.SetLevel(libs::Level::kTrace);
  EXPECT_EQ(logger.GetLevel(), libs::Level::kTrace);
  logger.Write(libs::Level::kTrace, "t");
  EXPECT_EQ(formats, 1);
  EXPECT_EQ(hook_calls, 1);
  EXPECT_EQ(out->text(), "trace t\n");
}

// A hook fires only for its exact level, so the warning hook never runs for these entries. When a
// hook fails, the later hooks are skipped for that entry only and one diagnostics line is written.
// The entry itself is still written.
TEST_F(LoggerFixture, HooksRunInOrderAndAFailureSkipsTheRestButNotTheEntry) {
  std::vector<std::string> calls;
  auto hook = [&](std::string name, bool ok) {
    return [&calls, name, ok](const libs::Entry& e) -> zorvek::Status {
      calls.push_back(name + ":" + e.message);
      if (!ok) return zorvek::Fail("no response from sentry server in 4s");
      return {};
    };
  };
  logger.AddHook(libs::Level::kError, hook("first", true));
  logger.AddHook(libs::Level::kError, hook("second", false));
  logger.AddHook(libs::Level::kError, hook("third", true));
  logger.AddHook(libs::Level::kWarning, hook("warning", true));

  logger.Write(libs::Level::kError, "e1");
  logger.Write(libs::Level::kInfo, "i1");
  logger.Write(libs::Level::kError, "e2");

  EXPECT_EQ(calls, (std::vector<std::string>{"first:e1", "second:e1", "first:e2", "second:e2"}));
  EXPECT_EQ(diag->text(),
            "Failed to fire hook: no response from sentry server in 4s\n"
            "Failed to fire hook: no response from sentry server in 4s\n");
  EXPECT_EQ(out->text(),
            "{\"level\":\"error\",\"msg\":\"e1\",\"time\":\"2023-06-27T09:13:13Z\"}\n"
            "{\"level\":\"info\",\"msg\":\"i1\",\"time\":\"2023-06-27T09:13:13Z\"}\n"
            "{\"level\":\"error\",\"msg\":\"e2\",\"time\":\"2023-06-27T09:13:13Z\"}\n");
}

TEST_F(LoggerFixture, HookSeesTheStampedEntryWithItsFields) {
  libs::Entry seen;
  logger.AddHook(libs::Level::kError, [&](const libs::Entry& e) -> zorvek::Status {
    seen = e;
    return {};
  });
  logger.Write(libs::Level::kError, "failed", {{"agent_state", "{\"Enabled\":false}"}});
  EXPECT_EQ(seen.time, kJune27);
  EXPECT_EQ(seen.level, libs::Level::kError);
  EXPECT_EQ(seen.message, "failed");
  EXPECT_EQ(seen.fields.at("agent_state"), "{\"Enabled\":false}");
}

// The hook's own entry is written before the outer one, so hooks run without the logger's lock
// held and before the outer line is output.
TEST_F(LoggerFixture, HooksRunOutsideTheLockSoAHookMayLog) {
  logger.AddHook(libs::Level::kError, [&](const libs::Entry& e) -> zorvek::Status {
    logger.Write(libs::Level::kInfo, "reporting " + e.message);
    return {};
  });
  logger.Write(libs::Level::kError, "x");
  EXPECT_EQ(out->text(),
            "{\"level\":\"info\",\"msg\":\"reporting x\",\"time\":\"2023-06-27T09:13:13Z\"}\n"
            "{\"level\":\"error\",\"msg\":\"x\",\"time\":\"2023-06-27T09:13:13Z\"}\n");
}

// The diagnostics line is the only trace of the lost entry; nothing reaches the output.
TEST_F(LoggerFixture, FormattingFailureDropsTheEntry) {
  int formats = 0;
  logger.SetFormatter(std::make_unique<ProbeFormatter>(&formats, "json: unsupported value"));
  logger.Write(libs::Level::kInfo, "lost");
  EXPECT_EQ(out->text(), "");
  EXPECT_EQ(diag->text(), "Failed to obtain reader, json: unsupported value\n");
}

// FanOutWriter writes to its targets in order and stops at the first target that fails or accepts
// fewer bytes than the line holds. The second target therefore gets nothing, and a count that
// falls short without an error is reported as "short write".
TEST_F(LoggerFixture, FanOutStopsAtTheFirstFailingOrShortTarget) {
  struct Case {
    std::shared_ptr<libs::Writer> first;
    std::string diagnostics;
  } cases[] = {
      {std::make_shared<RefusingWriter>("write C:/x.log: No space left on device"),
       "Failed to write to log, write C:/x.log: No space left on device\n"},
      {std::make_shared<RefusingWriter>("", 5), "Failed to write to log, short write\n"},
  };
  for (const auto& c : cases) {
    auto second = std::make_shared<CaptureWriter>();
    auto diagnostics = std::make_shared<CaptureWriter>();
    logger.SetOutput(std::make_shared<libs::FanOutWriter>(
        std::vector<std::shared_ptr<libs::Writer>>{c.first, second}));
    logger.SetDiagnostics(diagnostics);
    logger.Write(libs::Level::kInfo, "m");
    EXPECT_EQ(second->text(), "");
    EXPECT_EQ(diagnostics->text(), c.diagnostics);
  }

  // When every target accepts the whole line, each one receives identical bytes.
  auto a = std::make_shared<CaptureWriter>();
  auto b = std::make_shared<CaptureWriter>();
  logger.SetOutput(
      std::make_shared<libs::FanOutWriter>(std::vector<std::shared_ptr<libs::Writer>>{a, b}));
  logger.Write(libs::Level::kInfo, "both");
  EXPECT_EQ(a->text(), "{\"level\":\"info\",\"msg\":\"both\",\"time\":\"2023-06-27T09:13:13Z\"}\n");
  EXPECT_EQ(b->text(), a->text());
}

// Appends byte by byte with no lock of its own: only the logger's lock keeps lines whole.
class ByteWriter : public libs::Writer {
 public:
  zorvek::Result<std::size_t> Write(std::string_view bytes) override {
    for (char c : bytes) {
      text += c;
      // Yielding after each byte gives other threads a chance to interleave if the logger did not
      // keep writes apart.
      std::this_thread::yield();
    }
    return bytes.size();
  }
  std::string text;
};

// Four threads write 100 entries each, so exactly 400 lines must come back, and each must be a
// complete JSON line with no bytes from another thread.
TEST_F(LoggerFixture, ConcurrentEntriesStayWholeLines) {
  auto bytes = std::make_shared<ByteWriter>();
  logger.SetOutput(bytes);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) logger.Write(libs::Level::kInfo, "thread " + std::to_string(t));
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(bytes->text);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_TRUE(line.starts_with("{\"level\":\"info\",\"msg\":\"thread ") &&
                line.ends_with("\",\"time\":\"2023-06-27T09:13:13Z\"}"))
        << line;
  }
  EXPECT_EQ(count, 400);
}

}  // namespace
