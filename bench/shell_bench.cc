// What one command through the runner costs, against a bare start and end of the same
// powershell.exe stand-in. Wall-clock time: the work happens in child processes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "libs/shell.h"
#include "platform/platform.h"

namespace {

void UseStandins() {
  static const bool done = [] {
    std::string path = ZORVEK_STANDIN_BIN_DIR;
    if (const char* old = std::getenv("PATH")) path += std::string(":") + old;
    return ::setenv("PATH", path.c_str(), 1) == 0;
  }();
  (void)done;
}

// The peer: start powershell.exe, end its input at once, wait for it to leave.
void BM_BareStandinSpawn(benchmark::State& state) {
  UseStandins();
  for (auto _ : state) {
    auto child = platform::SpawnWithPipes("powershell.exe", {"-NoExit", "-Command", "-"});
    if (!child) {
      state.SkipWithError(child.error().cause.c_str());
      return;
    }
    child->CloseStdin();
    benchmark::DoNotOptimize(child->Wait());
  }
}
BENCHMARK(BM_BareStandinSpawn)->UseRealTime()->Unit(benchmark::kMillisecond);

void RunnerCommand(benchmark::State& state, const char* cmd) {
  UseStandins();
  for (auto _ : state) {
    libs::ShellResult r = libs::ExecuteShell(cmd, libs::kDefaultShellTimeout);
    if (!r.rvalue) {
      state.SkipWithError(r.err ? r.err->text.c_str() : "command failed");
      return;
    }
    benchmark::DoNotOptimize(r.stdout_text);
  }
}

// Answered inside the stand-in: the runner's own cost on top of a start and an exit.
void BM_ExecuteShellInProcessQuery(benchmark::State& state) {
  RunnerCommand(state, "(Get-WmiObject Win32_ComputerSystem).Domain");
}
BENCHMARK(BM_ExecuteShellInProcessQuery)->UseRealTime()->Unit(benchmark::kMillisecond);

// A command that runs one /bin/sh inside the stand-in.
void BM_ExecuteShellShellCommand(benchmark::State& state) { RunnerCommand(state, "true"); }
BENCHMARK(BM_ExecuteShellShellCommand)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
