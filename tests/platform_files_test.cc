/*
 * Exercises the platform file calls on paths under drive C, which NativePath maps into the
 * TestMachine's directory, with backslashes accepted as separators and relative paths left
 * unchanged. Reading, whole-file writing and opening all refuse a symbolic link with the ELOOP
 * message and leave its target untouched. WriteFileAtomic instead replaces the link, or any
 * existing file, as a whole. It leaves no temporary file behind, and on failure it keeps the old
 * content. OpenFile in append mode adds to what is there, and Size reports the length of the whole
 * file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/platform.h"
#include "test_machine.h"

namespace {

using testing_support::TestMachine;

// A link planted where one of the installer's files goes is refused, never followed.
TEST(PlatformFilesTest, FilesAreNotOpenedThroughASymbolicLink) {
  TestMachine machine;
  machine.WriteFile("C:/Windows/target", "system file");
  ASSERT_TRUE(platform::MakeDirectories("C:/ProgramData/ZorvekAgent/log", 0777));
  const std::string link = "C:/ProgramData/ZorvekAgent/log/zorvekagent-setup.log";
  std::filesystem::create_symlink(machine.Host("C:/Windows/target"), machine.Host(link));

  // Error texts name the path the caller passed, not the host path, in the form "open <path>:
  // <reason>".
  auto read = platform::ReadWholeFile(link);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text, "open " + link + ": Too many levels of symbolic links");
  auto written = platform::WriteWholeFile(link, "x", 0644);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text, "open " + link + ": Too many levels of symbolic links");
  // Appending and truncating are refused in the same way.
  for (auto mode : {platform::OpenMode::kAppend, platform::OpenMode::kTruncate}) {
    auto opened = platform::OpenFile(link, mode, 0644);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text, "open " + link + ": Too many levels of symbolic links");
  }
  EXPECT_EQ(machine.ReadFile("C:/Windows/target"), "system file");
  // An atomic write replaces the link itself.
  ASSERT_TRUE(platform::WriteFileAtomic(link, "log", 0644));
  EXPECT_FALSE(std::filesystem::is_symlink(machine.Host(link)));
  // The target still holds its content, so the new file took the link's place rather than
  // following it.
  EXPECT_EQ(machine.ReadFile("C:/Windows/target"), "system file");
}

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
  // A plain file in the middle of the path makes the call fail; only the prefix is fixed, because
  // the operating system's reason follows it.
  auto st = platform::MakeDirectories("C:/a/file/sub", 0777);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text.rfind("mkdir C:/a/file/sub: ", 0), 0u) << st.error().text;
}

TEST(PlatformFilesTest, AtomicWriteReplacesWholeAndPrivateIsOwnerOnly) {
  TestMachine machine;
  ASSERT_TRUE(platform::MakeDirectories("C:/d", 0777));
  machine.WriteFile("C:/d/f", std::string(1000, 'x'));
  // The old content is 1000 bytes and the new is 5; reading back exactly "short" shows that no
  // tail of the old content survives.
  ASSERT_TRUE(platform::WriteFileAtomic("C:/d/f", "short", 0644));
  EXPECT_EQ(machine.ReadFile("C:/d/f"), "short");
  // kPrivate together with 0600 has to give owner-only permissions, which the 0777 mask checks.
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
  // The two entries are f and key.
  EXPECT_EQ(entries, 2);
}

TEST(PlatformFilesTest, AtomicWriteFailureLeavesTheOldFile) {
  TestMachine machine;
  machine.WriteFile("C:/d/f", "old");
  // A disk that refuses writes, even for root: a file size limit below the new content.
  testing_support::FileSizeLimit limit(16);
  // The 4096 bytes go past the 16-byte limit, so the write step fails, and the error names the
  // target rather than a temporary file.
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
    // The inner scope closes the first handle before the second open, which then appends after
    // "abc".
    auto f = platform::OpenFile("C:/d/log", platform::OpenMode::kAppend, 0666);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->Write("abc").value(), 3u);
  }
  auto f = platform::OpenFile("C:/d/log", platform::OpenMode::kAppend, 0666);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Write("de").value(), 2u);
  // The size is 5, counting bytes written by both handles.
  EXPECT_EQ(f->Size().value(), 5u);
  EXPECT_EQ(machine.ReadFile("C:/d/log"), "abcde");
  auto missing = platform::ReadWholeFile("C:/nope");
  ASSERT_FALSE(missing);
  // A missing file gives the same "open <path>: <reason>" form.
  EXPECT_EQ(missing.error().text, "open C:/nope: No such file or directory");
}

}  // namespace
