// What one command through the runner costs, against a bare start and end of the same
// powershell.exe stand-in. Usage: shell_bench [iterations]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "libs/shell.h"
#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Stats {
  double median_ms;
  double mean_ms;
  double p90_ms;
};

Stats Measure(int iterations, const std::function<bool()>& once) {
  for (int i = 0; i < 5; ++i) {
    if (!once()) std::exit(1);
  }
  std::vector<double> ms;
  for (int i = 0; i < iterations; ++i) {
    auto start = Clock::now();
    if (!once()) std::exit(1);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  return {ms[ms.size() / 2], sum / ms.size(), ms[ms.size() * 9 / 10]};
}

void Print(const char* name, const Stats& s) {
  std::printf("%-44s median %7.3f ms  mean %7.3f ms  p90 %7.3f ms\n", name, s.median_ms, s.mean_ms,
              s.p90_ms);
}

bool RunnerCommand(const char* cmd) {
  libs::ShellResult r = libs::ExecuteShell(cmd, libs::kDefaultShellTimeout);
  if (!r.rvalue) {
    std::fprintf(stderr, "%s: %s\n", cmd, r.err ? r.err->text.c_str() : "failed");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::atoi(argv[1]) : 200;
  std::string path = ZORVEK_STANDIN_BIN_DIR;
  if (const char* old = std::getenv("PATH")) path += std::string(":") + old;
  ::setenv("PATH", path.c_str(), 1);

  Stats bare = Measure(iterations, [] {
    auto child = platform::SpawnWithPipes("powershell.exe", {"-NoExit", "-Command", "-"});
    if (!child) return false;
    child->CloseStdin();  // end of input: the stand-in leaves at once
    return child->Wait().has_value();
  });
  // Answered inside the stand-in: the runner's own cost on top of a start and an exit.
  Stats query = Measure(
      iterations, [] { return RunnerCommand("(Get-WmiObject Win32_ComputerSystem).Domain"); });
  // One /bin/sh run inside the stand-in as well.
  Stats shell = Measure(iterations, [] { return RunnerCommand("true"); });

  std::printf("%d iterations each\n", iterations);
  Print("bare spawn + wait of powershell.exe", bare);
  Print("ExecuteShell, query answered in-process", query);
  Print("ExecuteShell, `true` through /bin/sh", shell);
  std::printf("runner overhead per command (median, in-process query - bare): %.3f ms (x%.2f)\n",
              query.median_ms - bare.median_ms, query.median_ms / bare.median_ms);
  return 0;
}
