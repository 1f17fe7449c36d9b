// Child processes with three pipes: start, streams, exit status, and failures at each stage.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "libs/powershell.h"
#include "platform/platform.h"
#include "scoped_path.h"

namespace {

using namespace std::chrono_literals;

std::string ReadAll(platform::Child& child, bool stderr_stream = false) {
  std::string text;
  char buf[4096];
  for (;;) {
    auto n = stderr_stream ? child.ReadStderr(buf) : child.ReadStdout(buf);
    if (!n || *n == 0) return text;
    text.append(buf, *n);
  }
}

TEST(PlatformProcessTest, StreamsAndExitStatusReachTheCaller) {
  auto child = platform::SpawnWithPipes("sh", {"-c",
                                               "read line; echo \"got $line\"; "
                                               "echo oops >&2; exit 7"});
  ASSERT_TRUE(child) << child.error().cause;
  ASSERT_TRUE(child->WriteStdin("hello\n"));
  child->CloseStdin();
  EXPECT_EQ(ReadAll(*child), "got hello\n");
  EXPECT_EQ(ReadAll(*child, true), "oops\n");
  auto status = child->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 7);
  EXPECT_EQ(*child->Wait(), 7) << "a second wait gives the same status";
}

// Gone, or a zombie waiting to be reaped by whoever inherited it.
bool ProcessGone(pid_t pid, std::chrono::milliseconds within = 2s) {
  auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') {
      return true;
    }
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// A child's job holds it and everything it starts: ending the job, or dropping the Child,
// ends them all, also a grandchild that left the child behind.
TEST(PlatformProcessTest, TerminateEndsTheChildAndWhatItStarted) {
  auto child = platform::SpawnWithPipes("sh", {"-c", "sleep 30 & echo $!; wait"});
  ASSERT_TRUE(child) << child.error().cause;
  char buf[64];
  auto n = child->ReadStdout(buf);
  ASSERT_TRUE(n && *n > 0);
  pid_t grandchild = std::stoi(std::string(buf, *n));
  child->Terminate();
  auto status = child->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 128 + SIGKILL);
  EXPECT_TRUE(ProcessGone(grandchild)) << grandchild;
  child->Terminate();  // again: nothing more happens
}

TEST(PlatformProcessTest, DroppingTheChildEndsWhatItLeftRunning) {
  pid_t grandchild = 0;
  {
    auto child =
        platform::SpawnWithPipes("sh", {"-c", "sleep 30 >/dev/null 2>&1 & echo $!; exit 0"});
    ASSERT_TRUE(child) << child.error().cause;
    grandchild = std::stoi(ReadAll(*child));
    ASSERT_EQ(*child->Wait(), 0);
    EXPECT_FALSE(ProcessGone(grandchild, 0ms)) << "runs on after its parent ended";
  }
  EXPECT_TRUE(ProcessGone(grandchild)) << grandchild;
}

TEST(PlatformProcessTest, AMissingProgramFailsAtSpawnTime) {
  auto child = platform::SpawnWithPipes("zorvek-no-such-program", {});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().stage, platform::SpawnStage::kStart);
  EXPECT_EQ(child.error().cause, "No such file or directory");
}

TEST(PlatformProcessTest, WritingToADeadChildIsAnErrorNotADeath) {
  auto child = platform::SpawnWithPipes("true", {});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->Wait());
  auto st = child->WriteStdin(std::string(1 << 20, 'x'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "write: Broken pipe");
}

TEST(PlatformProcessTest, ChildrenStartWithDefaultSigpipe) {
  // We ignore SIGPIPE for ourselves; a pipeline in the child must still end as usual.
  auto child = platform::SpawnWithPipes("sh", {"-c", "yes | head -n 1; echo done"});
  ASSERT_TRUE(child);
  child->CloseStdin();
  EXPECT_EQ(ReadAll(*child), "y\ndone\n");
  EXPECT_EQ(*child->Wait(), 0);
}

TEST(PlatformProcessTest, AChildDoesNotInheritTheStreamsOfAnother) {
  // `cat` ends when its input closes. If the long-lived second child had inherited our end
  // of cat's input, cat would wait for it.
  auto cat = platform::SpawnWithPipes("cat", {});
  ASSERT_TRUE(cat);
  auto sleeper = platform::SpawnWithPipes("sleep", {"2"});
  ASSERT_TRUE(sleeper);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(cat->WriteStdin("x"));
  cat->CloseStdin();
  EXPECT_EQ(ReadAll(*cat), "x");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(*cat->Wait(), 0);

  // Descriptors the caller left inheritable stay with the caller too.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto lister = platform::SpawnWithPipes("sh", {"-c", "ls /proc/$$/fd; true"});
  ASSERT_TRUE(lister);
  lister->CloseStdin();
  std::string listed = ReadAll(*lister);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(listed, "0\n1\n2\n");
  (void)lister->Wait();
  (void)sleeper->Wait();
}

// Lets exactly `free_slots` more descriptors be opened while alive.
class DescriptorBudget {
 public:
  explicit DescriptorBudget(int free_slots) {
    // Fill the holes below the highest open descriptor so new ones come strictly above it.
    std::set<int> open;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      open.insert(std::stoi(e.path().filename().string()));
    }
    int highest = *open.rbegin();
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      if (fd > highest) {
        ::close(fd);
        break;
      }
      fillers_.push_back(fd);
    }
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(highest + 1 + free_slots);
    ::setrlimit(RLIMIT_NOFILE, &tight);
  }
  ~DescriptorBudget() {
    ::setrlimit(RLIMIT_NOFILE, &saved_);
    for (int fd : fillers_) ::close(fd);
  }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
};

TEST(PlatformProcessTest, EachPipeThatCannotBeMadeIsReportedAsItsOwnStage) {
  testing_support::ScopedPath path({testing_support::StandinBinDir()});
  struct Case {
    int free_slots;
    platform::SpawnStage stage;
    const char* runner_text;
  } cases[] = {
      {0, platform::SpawnStage::kStdin,
       "Could not get hold of the PowerShell's stdin stream: Too many open files"},
      {2, platform::SpawnStage::kStdout,
       "Could not get hold of the PowerShell's stdout stream: Too many open files"},
      {4, platform::SpawnStage::kStderr,
       "Could not get hold of the PowerShell's stderr stream: Too many open files"},
  };
  for (const auto& c : cases) {
    platform::SpawnError error{};
    zorvek::Error runner_error;
    {
      DescriptorBudget budget(c.free_slots);
      auto child = platform::SpawnWithPipes("true", {});
      ASSERT_FALSE(child) << c.free_slots;
      error = child.error();
      auto shell = libs::StartPowerShell();
      ASSERT_FALSE(shell) << c.free_slots;
      runner_error = shell.error();
    }
    EXPECT_EQ(error.stage, c.stage) << c.free_slots;
    EXPECT_EQ(error.cause, "Too many open files");
    EXPECT_EQ(runner_error.text, c.runner_text);
  }
  // And with room for all three pipes the stand-in starts.
  auto shell = libs::StartPowerShell();
  ASSERT_TRUE(shell) << shell.error().text;
  libs::ExitPowerShell(*shell);
}

}  // namespace
