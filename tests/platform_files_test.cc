#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/platform.h"
#include "test_machine.h"

namespace {

using testing_support::TestMachine;

TEST(PlatformFilesTest, DriveCMapsToTheStandInDirectory) {
  TestMachine machine;
  EXPECT_EQ(platform::NativePath("C:/ProgramData/ZorvekAgent/.machine_state"),
            machine.drive() / "ProgramData/ZorvekAgent/.machine_state");
  EXPECT_EQ(platform::NativePath("C:\\Program Files\\ZorvekAgent\\x.exe"),
            machine.drive() / "Program Files/ZorvekAgent/x.exe");
  EXPECT_EQ(platform::NativePath("relative/file"), std::filesystem::path("relative/file"));
}

TEST(PlatformFilesTest, MakeDirectoriesCreatesParentsAndRefusesAFile) {
  TestMachine machine;
  ASSERT_TRUE(platform::MakeDirectories("C:/a/b/c/", 0777));
  EXPECT_TRUE(std::filesystem::is_directory(machine.Host("C:/a/b/c")));
  ASSERT_TRUE(platform::MakeDirectories("C:/a/b/c/", 0777)) << "existing is no error";
  machine.WriteFile("C:/a/file", "x");
  auto st = platform::MakeDirectories("C:/a/file/sub", 0777);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text.rfind("mkdir C:/a/file/sub: ", 0), 0u) << st.error().text;
}

TEST(PlatformFilesTest, AtomicWriteReplacesWholeAndPrivateIsOwnerOnly) {
  TestMachine machine;
  ASSERT_TRUE(platform::MakeDirectories("C:/d", 0777));
  machine.WriteFile("C:/d/f", std::string(1000, 'x'));
  ASSERT_TRUE(platform::WriteFileAtomic("C:/d/f", "short", 0644));
  EXPECT_EQ(machine.ReadFile("C:/d/f"), "short");
  ASSERT_TRUE(platform::WriteFileAtomic("C:/d/key", "secret", 0600, platform::Access::kPrivate));
  struct stat st {};
  ASSERT_EQ(::stat(machine.Host("C:/d/key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary files are left behind.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(machine.Host("C:/d"))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2);
}

TEST(PlatformFilesTest, AtomicWriteFailureLeavesTheOldFile) {
  TestMachine machine;
  machine.WriteFile("C:/d/f", "old");
  // A disk that refuses writes, even for root: a file size limit below the new content.
  testing_support::FileSizeLimit limit(16);
  auto st = platform::WriteFileAtomic("C:/d/f", std::string(4096, 'n'), 0644);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text.rfind("write C:/d/f: ", 0), 0u) << st.error().text;
  EXPECT_EQ(machine.ReadFile("C:/d/f"), "old");
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(machine.Host("C:/d"))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1) << "the temporary file is removed";
}

TEST(PlatformFilesTest, FileAppendsAndCountsSize) {
  TestMachine machine;
  ASSERT_TRUE(platform::MakeDirectories("C:/d", 0777));
  {
    auto f = platform::OpenFile("C:/d/log", platform::OpenMode::kAppend, 0666);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->Write("abc").value(), 3u);
  }
  auto f = platform::OpenFile("C:/d/log", platform::OpenMode::kAppend, 0666);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Write("de").value(), 2u);
  EXPECT_EQ(f->Size().value(), 5u);
  EXPECT_EQ(machine.ReadFile("C:/d/log"), "abcde");
  auto missing = platform::ReadWholeFile("C:/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "open C:/nope: No such file or directory");
}

}  // namespace
