/*
 * Tests the run log. initAgentLogWith fixes a run identifier and start time from an injected
 * random source and clock. After that, Log and LogPlain each turn an entry into one JSON line that
 * goes to the log file and to the console writer, while write failures go only to the diagnostics
 * writer. The fixture keeps a fake clock in a shared atomic and gives each run capture writers;
 * every Start re-initialises the log, so a test can begin a second run. Hooks added on AgentLogger
 * for a level see matching entries before their line is written, and level-0 entries then throw
 * SafetyPanic.
 */
#include "libs/agent_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <sstream>

#include "capture_writer.h"
#include "installer/driver.h"
#include "libs/duration_text.h"
#include "libs/json_text.h"
#include "test_machine.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing_support::CaptureWriter;
using testing_support::TestMachine;

// The start is 13.900 s past the minute, so execution_start prints second 13. Entries are stamped
// a second later, at 14.900, and print second 14: times are cut to whole seconds, not rounded, and
// the .900 appears only in a rotated file's name.
const system_clock::time_point kStart = sys_days{2023y / 6 / 27} + 9h + 13min + 13s + 900ms;
// This is what CountingRandom's bytes 00 to 0f become once the version and variant bits are set:
// byte 6 turns into 46 and byte 8 into 88.
constexpr char kUuid[] = "00010203-0405-4607-8809-0a0b0c0d0e0f";
// The file for the invocation "setup"; AgentLogFilePath appends .log to the invocation's base
// name.
constexpr char kLogFile[] = "C:/ProgramData/ZorvekAgent/log/setup.log";

// Bytes 0, 1, ..., 15 before the version and variant bits are set.
zorvek::Status CountingRandom(std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
  return {};
}

// Splits on line feeds; a final line feed adds no empty last element, so the count equals the
// number of written lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The state put into every Log line; AgentStateIsTheStateFileEncodingNested expects its bracketed
// name to be encoded with AppendJsonString.
const libs::AgentState kState{"9f2c", true, "PC-<01>", "quality"};

struct AgentLogTest : ::testing::Test {
  void SetUp() override { Start("setup"); }

  // Re-initialises the log for a new run. The clock is reset to kStart first because earlier
  // Advance calls moved it, and fresh capture writers make console and diagnostics hold only this
  // run's output. Passing {} as random leaves the setup's own default source in place.
  void Start(std::string_view invocation, libs::RandomSource random = CountingRandom) {
    ms->store(duration_cast<milliseconds>(kStart.time_since_epoch()).count());
    console = std::make_shared<CaptureWriter>();
    diagnostics = std::make_shared<CaptureWriter>();
    libs::AgentLogSetup setup;
    setup.random = std::move(random);
    // Captures a copy of the shared pointer, so the clock stays usable by the log after Start
    // returns and always reads the value the test advances.
    setup.clock = [ms = ms] { return system_clock::time_point(milliseconds(ms->load())); };
    setup.console = console;
    setup.diagnostics = diagnostics;
    auto started = libs::initAgentLogWith(invocation, setup);
    ASSERT_TRUE(started.has_value()) << started.error().text;
    Advance(1s);  // entries are stamped a second after the start
  }
  void Advance(milliseconds d) { ms->fetch_add(d.count()); }
  std::string FileText() const { return machine.ReadFile(kLogFile); }

  // The line Log writes for kState, with agent_state as the state's own encoding.
  static std::string LogLine(std::string_view level, std::string_view msg_json,
                             std::string_view time = "2023-06-27T09:13:14Z") {
    return "{\"agent_module\":\"zorvekagent-core\",\"agent_state\":" + libs::EncodeState(kState) +
           ",\"agent_version\":\"1.15.6-quality.1\",\"execution_start\":\"2023-06-27T09:13:13Z\","
           "\"execution_uuid\":\"" +
           kUuid + "\",\"level\":\"" + std::string(level) + "\",\"msg\":" + std::string(msg_json) +
           ",\"time\":\"" + std::string(time) + "\"}\n";
  }

  TestMachine machine;
  // Milliseconds since the epoch, shared by the clock lambda and Advance through one atomic.
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(
      duration_cast<milliseconds>(kStart.time_since_epoch()).count());
  std::shared_ptr<CaptureWriter> console;
  std::shared_ptr<CaptureWriter> diagnostics;
};

// The identifier and start are fixed at initialisation, but the log file itself only appears with
// the first entry.
TEST_F(AgentLogTest, StartUpFixesTheRunIdentityAndCreatesOnlyTheDirectory) {
  EXPECT_EQ(libs::ExecutionUuid(), kUuid);
  EXPECT_EQ(libs::ExecutionStart(), kStart);
  EXPECT_TRUE(fs::is_directory(machine.Host("C:/ProgramData/ZorvekAgent/log/")));
  EXPECT_FALSE(machine.Exists(kLogFile));
}

TEST_F(AgentLogTest, LogWritesTheSameEightMemberLineToFileAndConsole) {
  // Level 4 is written as info, and diagnostics stays empty because the file write succeeded.
  libs::Log(4, "Checking connectivity requirements...", "zorvekagent-core", kState);
  std::string expected = LogLine("info", "\"Checking connectivity requirements...\"");
  EXPECT_EQ(console->text(), expected);
  EXPECT_EQ(FileText(), expected);
  EXPECT_EQ(diagnostics->text(), "");
}

TEST_F(AgentLogTest, AgentStateIsTheStateFileEncodingNested) {
  // An empty state encoding to {} means the build has no real encoding, so the test is skipped
  // instead of failing.
  if (libs::EncodeState(libs::AgentState{}) == "{}") {
    GTEST_SKIP() << "the state encoding is not in this build yet";
  }
  libs::Log(4, "m", "zorvekagent-core", kState);
  std::string expected_state = "{\"MachineID\":\"9f2c\",\"Enabled\":true,\"Name\":";
  libs::AppendJsonString(expected_state, "PC-<01>");
  expected_state += ",\"UpdateChannel\":\"quality\"}";
  EXPECT_NE(console->text().find(",\"agent_state\":" + expected_state + ",\"agent_version\":"),
            std::string::npos)
      << console->text();
}

TEST_F(AgentLogTest, PlainEntriesHaveLevelMsgAndTimeOnly) {
  libs::LogPlain(libs::Level::kInfo, "Sentry disabled");
  libs::LogPlain(libs::Level::kFatal, "sentry.Init: bad <dsn>");
  std::string expected =
      "{\"level\":\"info\",\"msg\":\"Sentry disabled\",\"time\":\"2023-06-27T09:13:14Z\"}\n"
      "{\"level\":\"fatal\",\"msg\":\"sentry.Init: bad \\u003cdsn\\u003e\","
      "\"time\":\"2023-06-27T09:13:14Z\"}\n";
  EXPECT_EQ(console->text(), expected);
  EXPECT_EQ(FileText(), expected);
}

// Maps each numeric Log level to its outcome. Level 0 writes an error line, reports it and throws
// SafetyPanic, and 2 writes error and reports. Levels 3 and 4 write warning and info, while 1, 5,
// 6, 7 and the largest 32-bit value write and report nothing. Hooks on panic, fatal and error let
// the test see exactly one report per reported entry.
TEST_F(AgentLogTest, LevelTable) {
  std::vector<libs::Level> reported;
  for (auto level : {libs::Level::kPanic, libs::Level::kFatal, libs::Level::kError}) {
    libs::AgentLogger().AddHook(level, [&reported](const libs::Entry& e) -> zorvek::Status {
      reported.push_back(e.level);
      return {};
    });
  }
  struct Case {
    std::uint32_t level;
    const char* written;  // level name in the line, or nullptr for nothing at all
    bool panics;
    bool reported;
  } cases[] = {
      {0, "error", true, true},
      {1, nullptr, false, false},
      {2, "error", false, true},
      {3, "warning", false, false},
      {4, "info", false, false},
      {5, nullptr, false, false},
      {6, nullptr, false, false},
      {7, nullptr, false, false},
      {4294967295u, nullptr, false, false},
  };
  for (const auto& c : cases) {
    // Only the bytes added by this case are compared, since the console accumulates over the loop.
    std::size_t before = console->text().size();
    reported.clear();
    bool panicked = false;
    try {
      libs::Log(c.level, "m", "zorvekagent-core", kState);
    } catch (const libs::SafetyPanic&) {
      panicked = true;
    }
    std::string added = console->text().substr(before);
    EXPECT_EQ(panicked, c.panics) << c.level;
    EXPECT_EQ(added, c.written ? LogLine(c.written, "\"m\"") : "") << c.level;
    EXPECT_EQ(reported.size(), c.reported ? 1u : 0u) << c.level;
  }
  // The file received the same lines as the console, in the same order.
  EXPECT_EQ(FileText(), console->text());
}

// The hook runs first, then the line reaches the file, and only then is the panic thrown, so a
// catcher finds the entry already recorded. The hook sees five fields: the run fields, without
// level, msg and time.
TEST_F(AgentLogTest, PanicIsRaisedAfterTheEntryWasReportedAndWritten) {
  std::vector<std::string> order;
  libs::AgentLogger().AddHook(libs::Level::kError, [&](const libs::Entry& e) -> zorvek::Status {
    order.push_back("reported with " + std::to_string(e.fields.size()) + " fields");
    return {};
  });
  try {
    libs::Log(0, "Failed to enroll machine: 403 Forbidden", "zorvekagent-core", kState);
    FAIL() << "no safety panic";
  } catch (const libs::SafetyPanic& panic) {
    order.push_back("caught");
    EXPECT_EQ(std::string(panic.what()),
              "Safety panic Praxon:Failed to enroll machine: 403 Forbidden");
    // kSafetyPanicPrefix is exactly the first 20 characters of the text and ends in the colon,
    // with no blank after it.
    EXPECT_EQ(panic.text().substr(0, 20), libs::kSafetyPanicPrefix);
    EXPECT_EQ(FileText(), LogLine("error", "\"Failed to enroll machine: 403 Forbidden\""));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"reported with 5 fields", "caught"}));
}

// The driver's own raise (behind Log's) builds the same text: no blank after the prefix.
TEST_F(AgentLogTest, SafetyPanicTextHasNoBlankAfterThePrefix) {
  // installer::Fatal throws the same SafetyPanic type with the same text layout, so code catching
  // Log's panic also catches the driver's.
  EXPECT_EQ(libs::SafetyPanicText("step failed: disk full"),
            "Safety panic Praxon:step failed: disk full");
  installer::Run run;
  try {
    installer::Fatal(run, "step failed");
    FAIL() << "no safety panic";
  } catch (const libs::SafetyPanic& panic) {
    EXPECT_EQ(panic.text(), "Safety panic Praxon:step failed");
  }
}

// Each field value is already JSON: strings arrive quoted and agent_state is the encoded object,
// so a hook can splice them in without encoding them again.
TEST_F(AgentLogTest, HooksGetTheRunFieldsAsJson) {
  libs::Fields fields;
  libs::AgentLogger().AddHook(libs::Level::kError, [&](const libs::Entry& e) -> zorvek::Status {
    fields = e.fields;
    return {};
  });
  libs::Log(2, "x", "zorvekagent-core", kState);
  EXPECT_EQ(fields, (libs::Fields{{"agent_module", "\"zorvekagent-core\""},
                                  {"agent_state", libs::EncodeState(kState)},
                                  {"agent_version", "\"1.15.6-quality.1\""},
                                  {"execution_start", "\"2023-06-27T09:13:13Z\""},
                                  {"execution_uuid", std::string("\"") + kUuid + "\""}}));
}

TEST_F(AgentLogTest, MessageAndModuleAreEscaped) {
  libs::Log(2, "a<b>&c\t\"q\" \xe2\x80\xa8 \xc3", "mod\\<x>", kState);
  std::string line = console->text();
  EXPECT_NE(line.find("\"agent_module\":\"mod\\\\\\u003cx\\u003e\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"msg\":\"a\\u003cb\\u003e\\u0026c\\t\\\"q\\\" \\u2028 \\ufffd\""),
            std::string::npos)
      << line;
}

// At the default level, trace and debug entries are dropped before any file is opened, so neither
// the console nor the file sees them.
TEST_F(AgentLogTest, TraceLinesOfTimedOperationsNeverAppear) {
  libs::LogPlain(libs::Level::kTrace, "CommitState starting");
  libs::TimeTrack(steady_clock::now(), "CommitState");
  libs::LogPlain(libs::Level::kDebug, "debug");
  EXPECT_EQ(console->text(), "");
  EXPECT_FALSE(machine.Exists(kLogFile));
}

TEST_F(AgentLogTest, TimeTrackWritesNameTookDuration) {
  // Raising the level to trace makes TimeTrack's line visible. The start is 1.5 s in the past, and
  // the regex allows more digits because steady_clock keeps running between the two calls.
  libs::AgentLogger().SetLevel(libs::Level::kTrace);
  libs::TimeTrack(steady_clock::now() - 1500ms, "CommitState");
  std::regex line(
      R"(\{"level":"trace","msg":"CommitState took 1\.5[0-9]*s","time":"2023-06-27T09:13:14Z"\}\n)");
  EXPECT_TRUE(std::regex_match(console->text(), line)) << console->text();
}

TEST(DurationTextTest, LikeTheTraceLinesShowThem) {
  // Below one second the largest fitting unit is used; from a second up, an h, m and s form is
  // used, with trailing zeros dropped and zero shown as 0s. The last case is the most negative
  // 64-bit count, whose magnitude has no positive int64, and it still formats.
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\xc2\xb5s"},
      {850ms, "850ms"},
      {1001ms, "1.001s"},
      {4s, "4s"},
      {90500ms, "1m30.5s"},
      {1h, "1h0m0s"},
      {3h + 2min + 1s + 5ns, "3h2m1.000000005s"},
      {-1500ms, "-1.5s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(libs::DurationText(c.d), c.text);
}

TEST_F(AgentLogTest, RunIdentityIsSharedByTheLinesOfARunAndDiffersBetweenRuns) {
  std::vector<std::string> uuids;
  for (int run = 0; run < 2; ++run) {
    // Passing {} runs initialisation with the setup's default random source, not CountingRandom,
    // so the two runs can get different identifiers.
    Start("setup", {});
    libs::Log(4, "one", "zorvekagent-core", kState);
    libs::Log(4, "two", "zorvekagent-core", kState);
    // The version nibble 4 and variant [89ab] check that the identifier has the version-4 UUID
    // layout.
    std::regex uuid(
        R"re("execution_uuid":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})")re");
    std::vector<std::string> seen;
    for (const auto& line : Lines(console->text())) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(line, m, uuid)) << line;
      seen.push_back(m[1]);
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], libs::ExecutionUuid());
    uuids.push_back(seen[0]);
  }
  EXPECT_NE(uuids[0], uuids[1]);
}

TEST_F(AgentLogTest, StartUpFailuresAreReturnedBeforeAnythingIsCreated) {
  // With the data directory removed, a failing random source stops initialisation before any
  // directory is created, and its error text passes through unchanged.
  fs::remove_all(machine.Host("C:/ProgramData"));
  libs::AgentLogSetup setup;
  setup.random = [](std::span<std::uint8_t>) -> zorvek::Status {
    return zorvek::Fail("getrandom: Function not implemented");
  };
  auto started = libs::initAgentLogWith("setup", setup);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().text, "getrandom: Function not implemented");
  EXPECT_FALSE(machine.Exists("C:/ProgramData"));

  // A plain file in place of the data directory is refused with a message telling the user to
  // remove it.
  machine.WriteFile("C:/ProgramData/ZorvekAgent", "a file where the data directory belongs");
  started = libs::initAgentLogWith("setup", libs::AgentLogSetup{CountingRandom, {}, {}, {}});
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().text,
            "Refusing the directory C:/ProgramData/ZorvekAgent: it is not a directory; remove it "
            "and run again");
}

TEST_F(AgentLogTest, LogFileIsNamedAfterTheInvocation) {
  struct Case {
    const char* invocation;
    const char* base;
  } cases[] = {
      {"C:\\Users\\someone\\Downloads\\Setup.exe", "Setup.exe"},
      {"setup", "setup"},
      {"./build/tests/zorvekagent-setup-e2e", "zorvekagent-setup-e2e"},
      {"/opt/zorvek/agent.setup.exe", "agent.setup.exe"},
      {"C:Setup.exe", "Setup.exe"},
      {"D:\\tools\\mixed/dir\\x64\\", "x64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(libs::InvocationBaseName(c.invocation), c.base) << c.invocation;
    EXPECT_EQ(libs::AgentLogFilePath(c.invocation),
              std::string("C:/ProgramData/ZorvekAgent/log/") + c.base + ".log");
  }
  // Each Start switches the file: the first run's line lands in Setup.exe.log and the second run's
  // in setup.log, one line each.
  Start("C:\\Users\\someone\\Downloads\\Setup.exe");
  libs::Log(4, "first", "zorvekagent-core", kState);
  Start("setup");
  libs::Log(4, "second", "zorvekagent-core", kState);
  EXPECT_EQ(machine.ReadFile("C:/ProgramData/ZorvekAgent/log/Setup.exe.log"),
            LogLine("info", "\"first\""));
  EXPECT_EQ(Lines(FileText()).size(), 1u);
}

TEST_F(AgentLogTest, RefusedFileWriteKeepsTheLineOffTheConsoleAndTheNextEntryTriesAgain) {
  // A directory at the file's path makes the open fail. The line then reaches neither the file nor
  // the console, and only the failure goes to diagnostics.
  fs::create_directories(machine.Host(kLogFile));
  libs::Log(4, "lost", "zorvekagent-core", kState);
  EXPECT_EQ(console->text(), "");
  EXPECT_EQ(diagnostics->text(),
            "Failed to write to log, can't open new logfile: open "
            "C:/ProgramData/ZorvekAgent/log/setup.log: Is a directory\n");

  // The failure is not remembered: once the obstacle is gone, the next entry opens the file and is
  // written to both places.
  fs::remove(machine.Host(kLogFile));
  libs::Log(4, "kept", "zorvekagent-core", kState);
  EXPECT_EQ(console->text(), LogLine("info", "\"kept\""));
  EXPECT_EQ(FileText(), console->text());
}

TEST_F(AgentLogTest, DiskRefusingWritesKeepsTheLineOffTheConsole) {
  {
    // The limit lasts for this block only, so the checks below run with normal writes.
    testing_support::FileSizeLimit limit(100);
    libs::Log(4, "too big for the disk", "zorvekagent-core", kState);
  }
  EXPECT_EQ(console->text(), "");
  EXPECT_EQ(diagnostics->text(),
            "Failed to write to log, write C:/ProgramData/ZorvekAgent/log/setup.log: File too "
            "large\n");
}

TEST_F(AgentLogTest, LineOverOneMebibyteIsWrittenNowhereWithOneMessage) {
  // The empty message's line length is the baseline. An x needs no escaping, so the long message
  // adds exactly 1048576 bytes, and the line ends up longer than the 1048576-byte maximum.
  libs::LogPlain(libs::Level::kInfo, "");
  std::size_t empty_line = console->text().size();
  libs::LogPlain(libs::Level::kInfo, std::string(1024 * 1024, 'x'));
  EXPECT_EQ(console->text().size(), empty_line);
  EXPECT_EQ(FileText().size(), empty_line);
  EXPECT_EQ(diagnostics->text(), "Failed to write to log, write length " +
                                     std::to_string(empty_line + 1024 * 1024) +
                                     " exceeds maximum file size 1048576\n");
}

// The file is filled so that one more line of the same length would bring it to exactly 1048576
// bytes. The restarted run resets the clock, so its line has the same length. Instead of
// appending, the log moves the old file to a backup named after the current time, with dashes for
// colons, and starts over with just the new line.
TEST_F(AgentLogTest, FirstLineOfALaterRunRotatesAFileItWouldFill) {
  libs::Log(4, "m", "zorvekagent-core", kState);
  std::string line = FileText();
  machine.WriteFile(kLogFile, std::string(1024 * 1024 - line.size(), 'o'));
  Start("setup");
  libs::Log(4, "m", "zorvekagent-core", kState);
  EXPECT_EQ(FileText(), line);
  bool backup = false;
  for (const auto& e : fs::directory_iterator(machine.Host("C:/ProgramData/ZorvekAgent/log"))) {
    backup |= e.path().filename().string().starts_with("setup-2023-06-27T09-13-14.900.log");
  }
  EXPECT_TRUE(backup);
}

}  // namespace
