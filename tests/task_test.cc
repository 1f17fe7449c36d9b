// RegisterBeaconTask and taskExist through the real command runner, the powershell.exe and
// schtasks stand-ins, in a fresh stand-in machine.
#include "libs/task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "libs/utf16.h"
#include "platform/platform.h"
#include "scoped_path.h"
#include "test_machine.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testing_support::ScopedPath;
using testing_support::StandinBinDir;
using testing_support::TempDir;
using testing_support::TestMachine;

constexpr std::string_view kRegistered = "C:/Windows/System32/Tasks/ZorvekVeverUMLUpdater";

// 2024-03-07 08:05:03 UTC, which is 09:05:03 in the zone the fixture sets.
system_clock::time_point FixedClock() { return sys_days{2024y / March / 7} + 8h + 5min + 3s; }

// The stand-ins first on PATH and a local time zone one hour east of UTC.
class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "CET-1", 1);
    ::tzset();
    ASSERT_TRUE(platform::MakeDirectories("C:/Program Files/ZorvekAgent", 0777));
  }
  void TearDown() override {
    if (saved_tz_) {
      ::setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  static libs::BeaconTaskOptions Fixed(system_clock::time_point when = FixedClock()) {
    libs::BeaconTaskOptions options;
    options.now = [when] { return when; };
    return options;
  }

  TestMachine machine_;
  ScopedPath path_{{StandinBinDir()}};
  std::optional<std::string> saved_tz_;
};

// The whole document, as Task Scheduler will read it.
const std::string kExpectedXml =
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
    "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\r\n"
    "  <RegistrationInfo>\r\n"
    "    <Version>1.0.0</Version>\r\n"
    "    <Description>Tiene aggiornati i servizi Zorvek. Se questa attivit\xC3\xA0 viene "
    "disabilitata, l'erogazione dei servizi non sar\xC3\xA0 garantita.</Description>\r\n"
    "    <URI>\\ZorvekVeverUMLUpdater</URI>\r\n"
    "  </RegistrationInfo>\r\n"
    "  <Triggers>\r\n"
    "    <TimeTrigger>\r\n"
    "      <Repetition>\r\n"
    "        <Interval>PT30M</Interval>\r\n"
    "        <StopAtDurationEnd>true</StopAtDurationEnd>\r\n"
    "      </Repetition>\r\n"
    "      <StartBoundary>2024-03-07T09:05:03</StartBoundary>\r\n"
    "      <Enabled>true</Enabled>\r\n"
    "    </TimeTrigger>\r\n"
    "  </Triggers>\r\n"
    "  <Principals>\r\n"
    "    <Principal id=\"Author\">\r\n"
    "      <UserId>S-1-5-18</UserId>\r\n"
    "      <RunLevel>LeastPrivilege</RunLevel>\r\n"
    "    </Principal>\r\n"
    "  </Principals>\r\n"
    "  <Settings>\r\n"
    "    <MultipleInstancesPolicy>StopExisting</MultipleInstancesPolicy>\r\n"
    "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\r\n"
    "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\r\n"
    "    <AllowHardTerminate>true</AllowHardTerminate>\r\n"
    "    <StartWhenAvailable>false</StartWhenAvailable>\r\n"
    "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\r\n"
    "    <IdleSettings>\r\n"
    "      <Duration>PT10M</Duration>\r\n"
    "      <WaitTimeout>PT1H</WaitTimeout>\r\n"
    "      <StopOnIdleEnd>true</StopOnIdleEnd>\r\n"
    "      <RestartOnIdle>false</RestartOnIdle>\r\n"
    "    </IdleSettings>\r\n"
    "    <AllowStartOnDemand>true</AllowStartOnDemand>\r\n"
    "    <Enabled>true</Enabled>\r\n"
    "    <Hidden>false</Hidden>\r\n"
    "    <RunOnlyIfIdle>false</RunOnlyIfIdle>\r\n"
    "    <WakeToRun>false</WakeToRun>\r\n"
    "    <ExecutionTimeLimit>PT1H</ExecutionTimeLimit>\r\n"
    "    <Priority>7</Priority>\r\n"
    "    <RestartOnFailure>\r\n"
    "      <Interval>PT5M</Interval>\r\n"
    "      <Count>3</Count>\r\n"
    "    </RestartOnFailure>\r\n"
    "  </Settings>\r\n"
    "  <Actions Context=\"Author\">\r\n"
    "    <Exec>\r\n"
    "      <Command>\"C:\\Program Files\\ZorvekAgent\\zorvekagent-updater.exe\"</Command>\r\n"
    "    </Exec>\r\n"
    "  </Actions>\r\n"
    "</Task>";

TEST_F(TaskTest, WritesTheDefinitionAndRegistersTheTask) {
  ASSERT_TRUE(libs::RegisterBeaconTask(Fixed()));
  const std::string bytes = machine_.ReadFile(libs::kTaskDefinitionPath);
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\xFF\xFE<\0", 4));
  // UTF-16LE of the exact document: CR LF everywhere, no line end after </Task>.
  EXPECT_EQ(bytes, libs::EncodeUtf16LeWithBom(kExpectedXml));
  const std::string text = libs::DecodeUtf16(bytes);
  EXPECT_EQ(text.find("{{"), std::string::npos);
  EXPECT_TRUE(text.ends_with("</Task>"));
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    ASSERT_EQ(text[at - 1], '\r') << "bare LF at " << at;
  }

  // Registered: the scheduler keeps a copy, and the lookup finds it.
  EXPECT_EQ(machine_.ReadFile(kRegistered), bytes);
  auto exists = libs::taskExist(libs::kTaskName);
  ASSERT_TRUE(exists) << exists.error().text;
  EXPECT_TRUE(*exists);
}

TEST_F(TaskTest, StartBoundaryIsLocalTimeWithoutZone) {
  // Midnight crossings show that the local date is used, not the UTC one.
  EXPECT_EQ(libs::TaskTime(FixedClock()), "2024-03-07T09:05:03");
  EXPECT_EQ(libs::TaskTime(sys_days{2023y / December / 31} + 23h + 30min), "2024-01-01T00:30:00");
}

TEST_F(TaskTest, ExistingTaskKeepsItsDefinitionAndCountsAsRegistered) {
  ASSERT_TRUE(libs::RegisterBeaconTask(Fixed()));
  const std::string first = machine_.ReadFile(kRegistered);
  ASSERT_TRUE(libs::RegisterBeaconTask(Fixed(FixedClock() + 24h)));
  // The import was refused; the scheduler's copy keeps the first start boundary while the
  // file in the program directory carries the new installation time.
  EXPECT_EQ(machine_.ReadFile(kRegistered), first);
  EXPECT_NE(libs::DecodeUtf16(machine_.ReadFile(libs::kTaskDefinitionPath))
                .find("<StartBoundary>2024-03-08T09:05:03</StartBoundary>"),
            std::string::npos);
}

TEST_F(TaskTest, FailedImportWithoutTaskIsAnError) {
  // A task store that cannot take the task: the import fails and the listing is empty.
  ASSERT_TRUE(platform::MakeDirectories("C:/Windows/System32", 0777));
  machine_.WriteFile("C:/Windows/System32/Tasks", "not a folder");
  auto st = libs::RegisterBeaconTask(Fixed());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "update task ZorvekVeverUMLUpdater is not registered");
}

TEST_F(TaskTest, MissingSchtasksIsAnError) {
  // powershell.exe alone on PATH: neither the import nor the lookup finds schtasks.
  TempDir bin;
  std::filesystem::create_symlink(StandinBinDir() / "powershell.exe",
                                  bin.path() / "powershell.exe");
  ScopedPath only(std::vector<std::filesystem::path>{bin.path()}, /*keep_rest=*/false);
  auto st = libs::RegisterBeaconTask(Fixed());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "update task ZorvekVeverUMLUpdater is not registered");
}

TEST_F(TaskTest, UnwritableDefinitionIsReturnedAndNothingIsImported) {
  // The previous definition stays whole: the new one goes through a temporary file, so a
  // write that fails (or a run killed meanwhile) never leaves it empty or cut short.
  machine_.WriteFile(libs::kTaskDefinitionPath, "previous definition");
  {
    testing_support::FileSizeLimit limit(16);
    auto st = libs::RegisterBeaconTask(Fixed());
    ASSERT_FALSE(st);
    EXPECT_TRUE(
        st.error().text.starts_with("write C:/Program Files/ZorvekAgent/ZorvekVeverUMLUpdater"))
        << st.error().text;
  }
  EXPECT_FALSE(machine_.Exists(kRegistered));
  EXPECT_EQ(machine_.ReadFile(libs::kTaskDefinitionPath), "previous definition");
  std::size_t files = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(machine_.Host("C:/Program Files/ZorvekAgent"))) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u) << "no temporary file is left";
}

TEST_F(TaskTest, HangingLookupGivesTheTimeOutNamingThePipeline) {
  // A schtasks that never answers in time, ahead of the stand-in on PATH.
  TempDir bin;
  {
    std::ofstream script(bin.path() / "schtasks");
    script << "#!/bin/sh\nsleep 2\n";
  }
  std::filesystem::permissions(bin.path() / "schtasks", std::filesystem::perms::owner_all);
  ScopedPath first(std::vector<std::filesystem::path>{bin.path()});
  auto options = Fixed();
  options.shell_timeout = 300ms;
  auto st = libs::RegisterBeaconTask(options);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text,
            "Shell command command 'schtasks /query /tn \"\\ZorvekVeverUMLUpdater\" /xml 2> "
            "$null' timed out");
}

TEST_F(TaskTest, LookupReadsTheDefinitionAsSchtasksPrintsIt) {
  auto none = libs::QueryTaskXml(libs::kTaskName);
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_FALSE(*none) << "no task registered yet";

  ASSERT_TRUE(libs::RegisterBeaconTask(Fixed()));
  auto xml = libs::QueryTaskXml(libs::kTaskName);
  ASSERT_TRUE(xml) << xml.error().text;
  ASSERT_TRUE(*xml);
  // Text, not UTF-16: schtasks prints in the output code page, then a line end.
  EXPECT_EQ(**xml, kExpectedXml + "\r\n");

  // Without "2> $null" an unknown task is schtasks' error on standard error.
  libs::ShellResult unknown = libs::ExecuteShell("schtasks /query /tn \"\\Missing\" /xml", 20s);
  EXPECT_FALSE(unknown.rvalue);
  ASSERT_TRUE(unknown.err);
  EXPECT_EQ(unknown.err->text,
            "ERROR: The system cannot find the file specified.\r\n: schtasks /query /tn "
            "\"\\Missing\" /xml");
}

// A task of our name that someone else registered before the installation: the import is
// refused, and the lookup must not take the planted task for ours.
TEST_F(TaskTest, TaskOfOurNameWithAnotherDefinitionIsAnError) {
  const std::string ours = kExpectedXml;
  const std::string command =
      "<Command>\"C:\\Program Files\\ZorvekAgent\\zorvekagent-updater.exe\"</Command>";
  struct Case {
    const char* name;
    std::string from;
    std::string to;
    std::string error;
  };
  const Case cases[] = {
      {"a user's account", "<UserId>S-1-5-18</UserId>",
       "<UserId>S-1-5-21-3623811015-3361044348-30300820-1013</UserId>",
       "it runs as S-1-5-21-3623811015-3361044348-30300820-1013, not as S-1-5-18"},
      {"another program", command, "<Command>C:\\Users\\Public\\run.exe</Command>",
       "its command is C:\\Users\\Public\\run.exe, not "
       "C:/Program Files/ZorvekAgent/zorvekagent-updater.exe"},
      {"the updater with arguments", command,
       command + "\r\n      <Arguments>-config C:\\Users\\Public\\x</Arguments>",
       "its command has arguments -config C:\\Users\\Public\\x"},
  };
  for (const Case& c : cases) {
    std::string planted = ours;
    planted.replace(planted.find(c.from), c.from.size(), c.to);
    ASSERT_TRUE(platform::MakeDirectories("C:/Windows/System32/Tasks", 0777));
    machine_.WriteFile(kRegistered, libs::EncodeUtf16LeWithBom(planted));

    auto st = libs::RegisterBeaconTask(Fixed());
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text,
              "The task \\ZorvekVeverUMLUpdater exists with another definition: " + c.error)
        << c.name;
    EXPECT_EQ(libs::DecodeUtf16(machine_.ReadFile(kRegistered)), planted) << "left alone";
    auto exists = libs::taskExist(libs::kTaskName);
    ASSERT_FALSE(exists) << c.name;
    EXPECT_EQ(exists.error().text, st.error().text);
  }

  // Something that is no task definition at all.
  machine_.WriteFile(kRegistered, libs::EncodeUtf16LeWithBom("<Tasks/>"));
  auto st = libs::RegisterBeaconTask(Fixed());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text,
            "Could not read the definition of the task \\ZorvekVeverUMLUpdater: task "
            "definition: the root element is <Tasks>, not <Task>");
}

TEST_F(TaskTest, LookupMatchesTheWholeNameOnly) {
  ASSERT_TRUE(libs::RegisterBeaconTask(Fixed()));
  for (std::string_view name : {"ZorvekVeverUML", "ZorvekVeverUMLUpdater2", "Other"}) {
    auto exists = libs::taskExist(name);
    ASSERT_TRUE(exists) << exists.error().text;
    EXPECT_FALSE(*exists) << name;
  }
}

TEST_F(TaskTest, LookupRefusesNamesThatWouldChangeTheCommand) {
  for (std::string_view name : {"", "a b", "x) }; Remove-Item C:/ #", "a'b", "$(evil)", "a\\b"}) {
    auto exists = libs::taskExist(name);
    EXPECT_FALSE(exists) << name;
  }
}

}  // namespace
