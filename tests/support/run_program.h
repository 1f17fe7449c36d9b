// Runs a program as a child process through real pipes: given arguments, extra environment,
// standard input bytes (or none), and a time limit. For end-to-end tests of built programs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct RunOptions {
  std::vector<std::string> args;  // after the program's own name
  // Set (or override) in the child's environment; the rest is inherited.
  std::vector<std::pair<std::string, std::string>> env;
  // Written to the child's standard input, which is then closed. Nothing: closed at once,
  // so the first read sees end of input.
  std::optional<std::string> input;
  // Leaves standard input open after `input` until the child ends or is killed, so a read
  // beyond the input blocks (shows that the program waits for more).
  bool keep_stdin_open = false;
  std::chrono::milliseconds timeout{20000};
};

struct RunOutcome {
  std::string out;
  std::string err;
  int exit_status = -1;    // the exit code, or -1 when the child ended by a signal
  int signal = 0;          // the signal that ended it, or 0
  bool timed_out = false;  // killed (with its process group) when the time limit passed
};

// `program` is a path (no search along PATH). Throws std::runtime_error when the child
// cannot be started.
RunOutcome RunProgram(const std::string& program, const RunOptions& options);

}  // namespace testing_support
