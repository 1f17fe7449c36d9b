// The exit handler ends the process, so each case runs in a death-test child with its
// standard streams on files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "installer/driver.h"
#include "libs/agent_log.h"
#include "test_machine.h"

namespace {

using testing_support::TempDir;
using testing_support::TestMachine;

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

class ExitHandlerTest : public ::testing::Test {
 protected:
  // Forked, not re-executed: the child writes into this fixture's directory.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }

  // In the child: standard input from `input`, standard output to a file, the agent log
  // started, then the handler around `body`.
  void RunHandler(bool interactive, const std::function<void(installer::Run&)>& body) {
    std::string in_path = (dir_.path() / "stdin").string();
    std::ofstream(in_path) << "\n";
    int in = ::open(in_path.c_str(), O_RDONLY);
    int out = ::open(OutPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(out, 1);
    if (!libs::initAgentLog("zorvekagent-setup")) std::_Exit(99);
    installer::Run run;
    run.options.uninteractive = !interactive;
    installer::RunWithExitHandler(run, body);
  }

  std::string OutPath() const { return (dir_.path() / "stdout").string(); }
  std::string Output() const {
    std::ifstream in(OutPath());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  TestMachine machine_;
  TempDir dir_;
};

TEST_F(ExitHandlerTest, OtherFaultsAreLoggedOnceAndEndWithOne) {
  EXPECT_EXIT(RunHandler(false, [](installer::Run&) { throw std::runtime_error("disk on fire"); }),
              ::testing::ExitedWithCode(1), "");
  std::string out = Output();
  EXPECT_EQ(Count(out, "Installer panic due to unknown error: disk on fire"), 1u) << out;
  EXPECT_EQ(out.find("Press 'Enter'"), std::string::npos);

  EXPECT_EXIT(RunHandler(false, [](installer::Run&) { throw 42; }), ::testing::ExitedWithCode(1),
              "");
  EXPECT_EQ(Count(Output(), "Installer panic due to unknown error: "), 1u) << Output();
}

TEST_F(ExitHandlerTest, SafetyPanicIsRecognisedByItsPrefixAndNotLoggedAgain) {
  EXPECT_EXIT(RunHandler(false, [](installer::Run& run) { installer::Fatal(run, "step failed"); }),
              ::testing::ExitedWithCode(1), "");
  std::string out = Output();
  EXPECT_EQ(Count(out, "step failed"), 1u) << out;
  EXPECT_EQ(out.find("Installer panic"), std::string::npos) << out;

  // Any fault whose text starts with the prefix counts as the safety panic.
  EXPECT_EXIT(RunHandler(false,
                         [](installer::Run&) {
                           throw std::runtime_error("Safety panic Praxon: raised elsewhere");
                         }),
              ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(Output(), "");
  // One byte short of the prefix is another fault.
  EXPECT_EXIT(RunHandler(false,
                         [](installer::Run&) {
                           throw std::runtime_error("Safety panic Praxon raised elsewhere");
                         }),
              ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(Count(Output(), "Installer panic due to unknown error: Safety panic Praxon raised"), 1u)
      << Output();
}

TEST_F(ExitHandlerTest, StatusIsZeroOnlyWhenTheSequenceSetIt) {
  EXPECT_EXIT(RunHandler(false, [](installer::Run& run) { run.exit_status = 0; }),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(Output(), "");
  EXPECT_EXIT(RunHandler(false, [](installer::Run&) {}), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(Output(), "");
}

TEST_F(ExitHandlerTest, InteractiveRunsWaitForEnterAfterAnyEnding) {
  EXPECT_EXIT(RunHandler(true, [](installer::Run& run) { run.exit_status = 0; }),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(Output(), "\nPress 'Enter' to exit...");

  EXPECT_EXIT(RunHandler(true, [](installer::Run&) { throw std::logic_error("bug"); }),
              ::testing::ExitedWithCode(1), "");
  std::string out = Output();
  EXPECT_NE(out.find("Installer panic due to unknown error: bug"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\nPress 'Enter' to exit...")) << out;
}

}  // namespace
