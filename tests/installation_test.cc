// What an installation does first: the machine-wide lock, and the removal of what a killed
// run left half-written.
#include "libs/installation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "libs/temporary_names.h"
#include "platform/platform.h"
#include "test_machine.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::TestMachine;

constexpr char kData[] = "C:/ProgramData/ZorvekAgent/";
constexpr char kProgram[] = "C:/Program Files/ZorvekAgent/";

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(MachineLockTest, OneHolderAtATimeUntilItIsReleased) {
  TempDir dir;
  const std::string lock_dir = dir.path().string();
  auto first = platform::TryLockMachine("Setup", lock_dir);
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "Setup.lock"));

  // A second holder (another open file, as another process has) is refused at once.
  auto second = platform::TryLockMachine("Setup", lock_dir);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_FALSE(second->has_value());
  // Another name is another lock.
  auto other = platform::TryLockMachine("Other", lock_dir);
  ASSERT_TRUE(other && other->has_value());

  // Moved, it is still held; destroyed, it is free again.
  platform::MachineLock moved = std::move(**first);
  first->reset();
  EXPECT_FALSE(platform::TryLockMachine("Setup", lock_dir)->has_value());
  moved = platform::MachineLock();
  auto again = platform::TryLockMachine("Setup", lock_dir);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->has_value());
}

TEST(MachineLockTest, ALinkOrAnotherKindOfFileIsNotFollowed) {
  TempDir dir;
  const fs::path target = dir.path() / "elsewhere";
  fs::create_symlink(target, dir.path() / "Setup.lock");
  auto linked = platform::TryLockMachine("Setup", dir.path().string());
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().text.find("Setup.lock"), std::string::npos) << linked.error().text;
  EXPECT_FALSE(fs::exists(target)) << "the link was followed";

  fs::create_directory(dir.path() / "Dir.lock");
  EXPECT_FALSE(platform::TryLockMachine("Dir", dir.path().string()));

  // No directory to hold the lock file: an error, not a lock.
  EXPECT_FALSE(platform::TryLockMachine("Setup", (dir.path() / "missing").string()));
}

TEST(MachineLockTest, TheInstallationLockLivesInTheDataDirectory) {
  TestMachine machine;
  ASSERT_TRUE(platform::MakeDirectories(kData, 0777));
  auto held = libs::LockInstallation();
  ASSERT_TRUE(held) << held.error().text;
  ASSERT_TRUE(held->has_value());
  EXPECT_TRUE(machine.Exists(std::string(kData) + "ZorvekAgentSetup.lock"));
  EXPECT_FALSE(libs::LockInstallation()->has_value());
}

TEST(TemporaryNamesTest, TheInstallersOwnFormsOnly) {
  struct Case {
    std::string name;
    std::optional<std::string> target;
  } cases[] = {
      {"agent.key.tmp-Ab3xZ9", "agent.key"},         // the Linux stand-in's atomic write
      {"agent.key.tmp-0123456789ab", "agent.key"},   // the Windows atomic write
      {"x.exe.part-00ff00ff00ff", "x.exe"},          // a download
      {"a.tmp-b.tmp-Ab3xZ9", "a.tmp-b"},
      {".tmp-Ab3xZ9", std::nullopt},                 // no name before
      {"agent.key.tmp-Ab3xZ", std::nullopt},         // too short
      {"agent.key.tmp-Ab3xZ9a", std::nullopt},       // neither length
      {"agent.key.tmp-Ab3x_9", std::nullopt},        // not a letter or digit
      {"agent.key.tmp-0123456789AB", std::nullopt},  // upper-case hex is not written
      {"x.exe.part-Ab3xZ9", std::nullopt},
      {"agent.key.TMP-Ab3xZ9", std::nullopt},
      {"agent.key", std::nullopt},
  };
  for (const auto& c : cases) {
    auto target = libs::TemporaryTarget(libs::ToNativeName(c.name));
    EXPECT_EQ(target.has_value(), c.target.has_value()) << c.name;
    if (target && c.target) {
      EXPECT_EQ(*target, libs::ToNativeName(*c.target)) << c.name;
    }
  }
}

TEST(LeftoverTemporariesTest, OnlyTheTemporariesOfTheInstallersOwnFilesGo) {
  TestMachine machine;
  const std::set<std::string> leftovers_data = {
      "agent.key.tmp-Ab3xZ9", ".machine_state.tmp-0123456789ab", "agent.csr.tmp-zzzzzz",
      "agent.pem.tmp-000000", "agent.ca.tmp-a1b2c3"};
  const std::set<std::string> leftovers_program = {"zorvekagent-updater.exe.part-0123456789ab",
                                                   "ZorvekVeverUMLUpdater.tmp-Q1w2E3"};
  const std::set<std::string> kept_data = {
      "agent.key", "agent.pem", "notes.txt.tmp-Ab3xZ9",  // not one of the installer's files
      "agent.key.tmp-Ab3x",                             // not the temporary form
      "agent.key.bak", "\xff\xfe.tmp-Ab3xZ9"};
  const std::set<std::string> kept_program = {"zorvekagent-updater.exe",
                                              "zorvekagent-updater.exe.tmp-part"};
  for (const auto& name : leftovers_data) machine.WriteFile(kData + name, "left");
  for (const auto& name : kept_data) machine.WriteFile(kData + name, "kept");
  for (const auto& name : leftovers_program) machine.WriteFile(kProgram + name, "left");
  for (const auto& name : kept_program) machine.WriteFile(kProgram + name, "kept");
  // A directory of a temporary name is not a file the installer left.
  fs::create_directories(machine.Host(std::string(kData) + "agent.ca.tmp-Ab3xZ9"));
  // Nor is a link, nor what it points to.
  machine.WriteFile("C:/outside", "outside");
  fs::create_symlink(machine.Host("C:/outside"),
                     machine.Host(std::string(kData) + "agent.key.tmp-L1nk00"));

  EXPECT_EQ(libs::RemoveLeftoverTemporaries(), leftovers_data.size() + leftovers_program.size());

  std::set<std::string> data_after = kept_data;
  data_after.insert({"agent.ca.tmp-Ab3xZ9", "agent.key.tmp-L1nk00"});
  EXPECT_EQ(Names(machine.Host(kData)), data_after);
  EXPECT_EQ(Names(machine.Host(kProgram)), kept_program);
  EXPECT_EQ(machine.ReadFile("C:/outside"), "outside");

  // Directories that do not exist yet (a first installation) are no error.
  TestMachine empty;
  EXPECT_EQ(libs::RemoveLeftoverTemporaries(), 0u);
}

}  // namespace
