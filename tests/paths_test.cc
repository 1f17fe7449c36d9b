/*
 * Tests the path helpers against a TestMachine, whose Host translates a drive C path into the host
 * directory that holds it. JoinPath joins a directory and a name with a single slash. CreatePaths
 * makes the data directory first and the program directory second, and stops at the first step
 * that fails. MakeOwnDirectory creates a directory with its parents at mode 0755, and refuses a
 * path that leaves the data directory, or any existing component on the way that is a plain file,
 * a symbolic link or owned by another user.
 */
#include "libs/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "test_machine.h"

namespace {

using testing_support::TestMachine;

// The first case shows that a trailing slash on the directory is not doubled, and the last shows
// that an empty directory yields the name alone.
TEST(PathsTest, JoinPathUsesOneSlash) {
  struct Case {
    std::string_view dir, name, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"C:/ProgramData/ZorvekAgent/", ".machine_state",
            "C:/ProgramData/ZorvekAgent/.machine_state"},
           {"C:/Program Files/ZorvekAgent", "x.exe", "C:/Program Files/ZorvekAgent/x.exe"},
           {"", "file", "file"},
       }) {
    EXPECT_EQ(libs::JoinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
  }
}

TEST(PathsTest, CreatePathsMakesBothDirectoriesAndAcceptsExistingOnes) {
  TestMachine machine;
  // The second call meets both directories already in place and must still succeed.
  ASSERT_TRUE(libs::CreatePaths());
  EXPECT_TRUE(std::filesystem::is_directory(machine.Host("C:/ProgramData/ZorvekAgent")));
  EXPECT_TRUE(std::filesystem::is_directory(machine.Host("C:/Program Files/ZorvekAgent")));
  auto again = libs::CreatePaths();
  EXPECT_TRUE(again) << again.error().text;
}

// A plain file at the data directory makes the first step fail, so a missing Program Files proves
// that the program directory comes second and is never attempted.
TEST(PathsTest, FirstFailureStopsBeforeTheProgramDirectory) {
  TestMachine machine;
  machine.WriteFile("C:/ProgramData/ZorvekAgent", "a file where the directory belongs");
  auto st = libs::CreatePaths();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text,
            "Refusing the directory C:/ProgramData/ZorvekAgent: it is not a directory; remove it "
            "and run again");
  EXPECT_FALSE(machine.Exists("C:/Program Files"));

  // Here Program Files is blocked instead, so the data directory is made and only the second step
  // fails.
  TestMachine second;
  second.WriteFile("C:/Program Files", "x");
  st = libs::CreatePaths();
  ASSERT_FALSE(st);
  // rfind with position 0 is a starts-with test; the operating system's reason follows the prefix
  // and is not compared.
  EXPECT_EQ(st.error().text.rfind("mkdir C:/Program Files: ", 0), 0u) << st.error().text;
  EXPECT_TRUE(std::filesystem::is_directory(second.Host("C:/ProgramData/ZorvekAgent")));
}

// lstat reports a link's own mode, not its target's, and the 07777 mask keeps the permission,
// setuid, setgid and sticky bits while dropping the file type.
mode_t Mode(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// What the installer creates is its own, with no write for anyone else, whatever the umask.
TEST(PathsTest, OwnDirectoriesAreCreatedWithoutWriteForOthers) {
  TestMachine machine;
  // With umask 0 a requested mode would pass through unchanged, so getting 0755 shows that
  // MakeOwnDirectory sets the mode itself; the old umask is restored at once.
  mode_t saved = ::umask(0);
  // With the trailing slash, both ZorvekAgent and log are created.
  auto st = libs::MakeOwnDirectory("C:/ProgramData/ZorvekAgent/log/");
  ::umask(saved);
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(Mode(machine.Host("C:/ProgramData/ZorvekAgent")), 0755u);
  EXPECT_EQ(Mode(machine.Host("C:/ProgramData/ZorvekAgent/log")), 0755u);

  // One of ours left writable by an earlier version: the write for others goes.
  ASSERT_EQ(::chmod(machine.Host("C:/ProgramData/ZorvekAgent/log").c_str(), 0777), 0);
  ASSERT_TRUE(libs::CreatePaths());
  // Calling it on an existing directory still brings the mode back to 0755.
  ASSERT_TRUE(libs::MakeOwnDirectory("C:/ProgramData/ZorvekAgent/log"));
  EXPECT_EQ(Mode(machine.Host("C:/ProgramData/ZorvekAgent/log")), 0755u);

  // ZorvekAgentX shares the text prefix but is not below the data directory, and the ".." case
  // leaves it once resolved; each of them must be refused.
  for (std::string_view outside : {"C:/ProgramData/Other", "C:/ProgramData/ZorvekAgentX",
                                   "C:/ProgramData/ZorvekAgent/../Other", "C:/Windows"}) {
    auto refused = libs::MakeOwnDirectory(outside);
    EXPECT_FALSE(refused) << outside;
  }
  EXPECT_FALSE(machine.Exists("C:/Other"));
}

// A user who made the folder before the installer ran, and planted a link in it: the
// installer stops instead of writing where the link leads.
TEST(PathsTest, PlantedLinksAndFilesAreRefusedAndNotFollowed) {
  struct Case {
    const char* name;
    std::string planted;  // replaced by a symbolic link to a folder elsewhere
    std::string make;     // what the installer makes
    std::string refused;  // the path the error names
  };
  // In the third case the path to make lies below the link, and the error still names the link,
  // which is the first bad component on the way.
  const Case cases[] = {
      {"data folder", "C:/ProgramData/ZorvekAgent", "C:/ProgramData/ZorvekAgent/",
       "C:/ProgramData/ZorvekAgent"},
      {"log folder", "C:/ProgramData/ZorvekAgent/log", "C:/ProgramData/ZorvekAgent/log/",
       "C:/ProgramData/ZorvekAgent/log"},
      {"below the log folder", "C:/ProgramData/ZorvekAgent/log", "C:/ProgramData/ZorvekAgent/log/x",
       "C:/ProgramData/ZorvekAgent/log"},
      {"program folder", "C:/Program Files/ZorvekAgent", "C:/Program Files/ZorvekAgent/",
       "C:/Program Files/ZorvekAgent"},
  };
  for (const Case& c : cases) {
    TestMachine machine;
    std::filesystem::create_directories(machine.Host("C:/Windows/System32"));
    // create_directory_symlink makes no parents, so they are created first.
    std::filesystem::create_directories(machine.Host(c.planted).parent_path());
    std::filesystem::create_directory_symlink(machine.Host("C:/Windows/System32"),
                                              machine.Host(c.planted));
    auto st = libs::MakeOwnDirectory(c.make);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text, "Refusing the directory " + c.refused +
                                   ": it is a symbolic link; remove it and run again")
        << c.name;
    // An empty System32 shows that nothing was created through the link.
    EXPECT_TRUE(std::filesystem::is_empty(machine.Host("C:/Windows/System32"))) << c.name;
  }
}

TEST(PathsTest, AnotherUsersFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  TestMachine machine;
  ASSERT_TRUE(libs::CreatePaths());
  // The error text must quote this uid.
  ASSERT_EQ(::chown(machine.Host("C:/ProgramData/ZorvekAgent").c_str(), 65534, 65534), 0);
  auto st = libs::MakeOwnDirectory("C:/ProgramData/ZorvekAgent/log/");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text,
            "Refusing the directory C:/ProgramData/ZorvekAgent: it is owned by another user (uid "
            "65534); remove it and run again");
  // The refusal comes before log is created.
  EXPECT_FALSE(machine.Exists("C:/ProgramData/ZorvekAgent/log"));
}

}  // namespace
