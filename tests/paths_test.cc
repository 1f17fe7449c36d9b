#include "libs/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_machine.h"

namespace {

using testing_support::TestMachine;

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
  ASSERT_TRUE(libs::CreatePaths());
  EXPECT_TRUE(std::filesystem::is_directory(machine.Host("C:/ProgramData/ZorvekAgent")));
  EXPECT_TRUE(std::filesystem::is_directory(machine.Host("C:/Program Files/ZorvekAgent")));
  auto again = libs::CreatePaths();
  EXPECT_TRUE(again) << again.error().text;
}

TEST(PathsTest, FirstFailureStopsBeforeTheProgramDirectory) {
  TestMachine machine;
  machine.WriteFile("C:/ProgramData/ZorvekAgent", "a file where the directory belongs");
  auto st = libs::CreatePaths();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "mkdir C:/ProgramData/ZorvekAgent/: Not a directory");
  EXPECT_FALSE(machine.Exists("C:/Program Files"));

  TestMachine second;
  second.WriteFile("C:/Program Files", "x");
  st = libs::CreatePaths();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text.rfind("mkdir C:/Program Files/ZorvekAgent/: ", 0), 0u)
      << st.error().text;
  EXPECT_TRUE(std::filesystem::is_directory(second.Host("C:/ProgramData/ZorvekAgent")));
}

}  // namespace
