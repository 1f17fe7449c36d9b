// The five module sinks: their directories at start-up, and files, limits, backups and time
// stamps as the modules will see them when they write.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <filesystem>
#include <regex>

#include "capture_writer.h"
#include "submodules/sinks.h"
#include "test_machine.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing_support::CaptureWriter;
using testing_support::TestMachine;

const system_clock::time_point kNow = sys_days{2023y / 6 / 27} + 9h + 13min + 13s;

struct Expected {
  std::string module, dir, file;
  std::uint64_t limit;
  std::size_t backups;
  std::string time;  // the time member of the first line at kNow, in Europe/Berlin
};

const Expected kExpected[] = {
    {"tarnex-agent", "ProgramData/ZorvekAgent/Tarnex-Agent", "Tarnex_Agent.txt", 5 << 20, 1,
     "Tue, 27 Jun 2023 11:13:13 CEST"},
    {"nsclient", "ProgramData/ZorvekAgent/nsclient", "nsclient.log", 1 << 20, 3,
     "2023-06-27T09:13:13Z"},
    {"pmd", "ProgramData/ZorvekAgent/pmd", "pmd.log", 1 << 20, 3, "2023-06-27T09:13:13Z"},
    {"system-monitor", "ProgramData/ZorvekAgent/Tarnex-Sysmon", "system-monitor.log", 5 << 20, 1,
     "Tue, 27 Jun 2023 11:13:13 CEST"},
    {"winrm", "ProgramData/ZorvekAgent/winrm", "winrm.log", 1 << 20, 3, "2023-06-27T09:13:13Z"},
};

// Takes every line and keeps none: the big lines below would only fill memory.
class NullWriter : public libs::Writer {
 public:
  zorvek::Result<std::size_t> Write(std::string_view bytes) override { return bytes.size(); }
};

std::vector<fs::path> Entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

struct ModuleSinksTest : ::testing::Test {
  void SetUp() override {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
  zorvek::Status Start(std::shared_ptr<libs::Writer> console) {
    submodules::SinkSetup setup;
    setup.console = std::move(console);
    setup.clock = [ms = ms] { return system_clock::time_point(milliseconds(ms->load())); };
    return submodules::InitModuleSinksWith(setup);
  }
  TestMachine machine;
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(
      duration_cast<milliseconds>(kNow.time_since_epoch()).count());
};

TEST_F(ModuleSinksTest, StartUpMakesTheFiveDirectoriesAndNoFile) {
  auto console = std::make_shared<CaptureWriter>();
  ASSERT_TRUE(Start(console));
  std::size_t dirs = 0;
  for (const auto& e : fs::recursive_directory_iterator(machine.drive())) {
    EXPECT_TRUE(e.is_directory()) << e.path();
    ++dirs;
  }
  EXPECT_EQ(dirs, 2u + std::size(kExpected)) << "ProgramData, ZorvekAgent and the five";
  for (const auto& x : kExpected) {
    EXPECT_TRUE(fs::is_directory(machine.drive() / x.dir)) << x.module;
    EXPECT_TRUE(Entries(machine.drive() / x.dir).empty()) << x.module;
  }
  EXPECT_EQ(console->text(), "");
  // A second start-up, as every run does, finds them and still creates nothing.
  ASSERT_TRUE(Start(console));
  for (const auto& x : kExpected) EXPECT_TRUE(Entries(machine.drive() / x.dir).empty());
}

TEST_F(ModuleSinksTest, EachSinkWritesItsFileAndTheConsoleInItsFormat) {
  auto console = std::make_shared<CaptureWriter>();
  ASSERT_TRUE(Start(console));
  std::string expected_console;
  for (const auto& x : kExpected) {
    libs::Logger* logger = submodules::ModuleLogger(x.module);
    ASSERT_NE(logger, nullptr) << x.module;
    logger->Write(libs::Level::kDebug, "below the minimum");
    logger->Write(libs::Level::kInfo, "from " + x.module + " <&>");
    std::string line = "{\"level\":\"info\",\"msg\":\"from " + x.module +
                       " \\u003c\\u0026\\u003e\",\"time\":\"" + x.time + "\"}\n";
    EXPECT_EQ(machine.ReadFile("C:/" + x.dir + "/" + x.file), line) << x.module;
    expected_console += line;
  }
  EXPECT_EQ(console->text(), expected_console);
}

TEST_F(ModuleSinksTest, EachSinkRotatesAtItsLimitAndKeepsItsBackups) {
  ASSERT_TRUE(Start(std::make_shared<NullWriter>()));
  for (const auto& x : kExpected) {
    SCOPED_TRACE(x.module);
    libs::Logger* logger = submodules::ModuleLogger(x.module);
    ASSERT_NE(logger, nullptr);
    const fs::path dir = machine.drive() / x.dir;
    const fs::path live = dir / x.file;
    logger->Write(libs::Level::kInfo, "");
    const std::uint64_t overhead = fs::file_size(live);  // a line with an empty message

    // A line that brings the file to exactly the limit still goes into it.
    logger->Write(libs::Level::kInfo, std::string(x.limit - 2 * overhead, 'x'));
    EXPECT_EQ(fs::file_size(live), x.limit);
    EXPECT_EQ(Entries(dir).size(), 1u);

    // Each line of the limit's size now rotates; the oldest backups go.
    for (std::size_t i = 0; i < x.backups + 2; ++i) {
      ms->fetch_add(1000);
      logger->Write(libs::Level::kInfo, std::string(x.limit - overhead, 'y'));
      EXPECT_EQ(fs::file_size(live), x.limit);
    }
    // Pruning runs in the background: wait for every backup to be compressed.
    std::vector<fs::path> entries;
    for (int i = 0; i < 500; ++i) {
      entries = Entries(dir);
      bool settled = entries.size() == x.backups + 1 &&
                     std::all_of(entries.begin(), entries.end(), [&](const fs::path& p) {
                       return p == x.file || p.extension() == ".gz";
                     });
      if (settled) break;
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(entries.size(), x.backups + 1);
    for (const auto& p : entries) {
      EXPECT_TRUE(p == x.file || p.extension() == ".gz") << p;
    }
  }
}

TEST_F(ModuleSinksTest, APlainFileWhereAModuleDirectoryBelongsStopsStartUp) {
  machine.WriteFile("C:/ProgramData/ZorvekAgent/pmd", "not a directory");
  auto started = Start(std::make_shared<CaptureWriter>());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text,
            "Refusing the directory C:/ProgramData/ZorvekAgent/pmd: it is not a directory; remove "
            "it and run again");
  // The modules before it have their directories; the later ones never ran.
  EXPECT_TRUE(fs::is_directory(machine.drive() / "ProgramData/ZorvekAgent/Tarnex-Agent"));
  EXPECT_TRUE(fs::is_directory(machine.drive() / "ProgramData/ZorvekAgent/nsclient"));
  EXPECT_FALSE(fs::exists(machine.drive() / "ProgramData/ZorvekAgent/Tarnex-Sysmon"));
  EXPECT_FALSE(fs::exists(machine.drive() / "ProgramData/ZorvekAgent/winrm"));
}

}  // namespace
