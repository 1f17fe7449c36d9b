// The agent log against plain buffered writes of the same bytes.
//
// Each agent log entry is formatted, written to the rotating file in one unbuffered write
// and then to the console target in another; rotation and background pruning happen as in
// production (every 1 MiB). The peer writes the identical precomputed line with fwrite
// through stdio's buffer. Console target: /dev/null.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "libs/agent_log.h"
#include "libs/log_format.h"
#include "libs/rotating_file.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

const libs::AgentState kState{"6c3f8e0a9d1b4c2e8f7a5b3d1e9c0f2a6c3f8e0a9d1b4c2e8f7a5b3d1e9c0f2a",
                              false, "BENCH-PC-01", "quality"};
constexpr char kMessage[] = "Checking connectivity requirements...";
constexpr char kModule[] = "zorvekagent-core";

// One write system call per line, like the console.
class DevNull : public libs::Writer {
 public:
  DevNull() : file_(*platform::OpenFile("/dev/null", platform::OpenMode::kAppend, 0666)) {}
  zorvek::Result<std::size_t> Write(std::string_view bytes) override { return file_.Write(bytes); }

 private:
  platform::File file_;
};

class Keep : public libs::Writer {
 public:
  zorvek::Result<std::size_t> Write(std::string_view bytes) override {
    text += bytes;
    return bytes.size();
  }
  std::string text;
};

// A stand-in drive C: of its own under the temporary directory.
const fs::path& Drive() {
  static const fs::path drive = [] {
    fs::path p =
        fs::temp_directory_path() / ("zorvek-bench-" + std::to_string(std::random_device{}()));
    fs::create_directories(p);
    ::setenv("ZORVEK_DRIVE_C", p.c_str(), 1);
    return p;
  }();
  return drive;
}

void StartAgentLog(std::shared_ptr<libs::Writer> console) {
  Drive();
  libs::AgentLogSetup setup;
  setup.console = std::move(console);
  if (!libs::initAgentLogWith("bench", setup)) std::abort();
}

// The exact bytes the agent log writes for the benchmark's entry.
const std::string& Line() {
  static const std::string line = [] {
    auto keep = std::make_shared<Keep>();
    StartAgentLog(keep);
    libs::Log(4, kMessage, kModule, kState);
    return keep->text;
  }();
  return line;
}

void BM_AgentLog_FileAndConsole(benchmark::State& state) {
  const std::size_t size = Line().size();
  StartAgentLog(std::make_shared<DevNull>());
  for (auto _ : state) libs::Log(4, kMessage, kModule, kState);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
  state.counters["line_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_AgentLog_FileAndConsole)->UseRealTime();

void BM_Fwrite_FileAndConsole(benchmark::State& state) {
  const std::string& line = Line();
  fs::path path = Drive() / "fwrite.log";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  std::FILE* console = std::fopen("/dev/null", "wb");
  std::size_t written = 0;
  for (auto _ : state) {
    // Same size bound as the rotating file, without its renaming and compression.
    if (written + line.size() > libs::kMiB) {
      std::rewind(file);
      written = 0;
    }
    std::fwrite(line.data(), 1, line.size(), file);
    std::fwrite(line.data(), 1, line.size(), console);
    written += line.size();
  }
  std::fclose(file);
  std::fclose(console);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_Fwrite_FileAndConsole)->UseRealTime();

// The file alone: a logger with the agent log's formatter over just the rotating file.
void BM_Logger_FileOnly(benchmark::State& state) {
  const std::size_t size = Line().size();
  libs::Logger logger;
  logger.SetFormatter(
      std::make_unique<libs::UTCFormatter>(std::make_unique<libs::JsonLineFormatter>()));
  libs::RotatingFileOptions options;
  options.path = (Drive() / "file-only.log").string();
  logger.SetOutput(std::make_shared<libs::RotatingFile>(options));
  libs::Fields fields{{"agent_module", "\"zorvekagent-core\""},
                      {"agent_state", libs::EncodeState(kState)},
                      {"agent_version", "\"1.15.6-quality.1\""},
                      {"execution_start", "\"2023-06-27T09:13:13Z\""},
                      {"execution_uuid", "\"00010203-0405-4607-8809-0a0b0c0d0e0f\""}};
  for (auto _ : state) logger.Write(libs::Level::kInfo, kMessage, fields);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_Logger_FileOnly)->UseRealTime();

void BM_Fwrite_FileOnly(benchmark::State& state) {
  const std::string& line = Line();
  fs::path path = Drive() / "fwrite-only.log";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  std::size_t written = 0;
  for (auto _ : state) {
    if (written + line.size() > libs::kMiB) {
      std::rewind(file);
      written = 0;
    }
    std::fwrite(line.data(), 1, line.size(), file);
    written += line.size();
  }
  std::fclose(file);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_Fwrite_FileOnly)->UseRealTime();

// Formatting alone: the share of an entry's cost that is not input and output.
void BM_FormatLine(benchmark::State& state) {
  libs::UTCFormatter formatter(std::make_unique<libs::JsonLineFormatter>());
  libs::Fields fields{{"agent_module", "\"zorvekagent-core\""},
                      {"agent_state", libs::EncodeState(kState)},
                      {"agent_version", "\"1.15.6-quality.1\""},
                      {"execution_start", "\"2023-06-27T09:13:13Z\""},
                      {"execution_uuid", "\"00010203-0405-4607-8809-0a0b0c0d0e0f\""}};
  for (auto _ : state) {
    libs::Entry entry{std::chrono::system_clock::now(), false, libs::Level::kInfo, kMessage,
                      fields};
    auto line = formatter.Format(entry);
    benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatLine)->UseRealTime();

// A timed operation's trace lines, below the minimum level: the level test alone.
void BM_AgentLog_TraceBelowMinimum(benchmark::State& state) {
  Line();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    libs::LogPlain(libs::Level::kTrace, "CommitState starting");
    libs::TimeTrack(start, "CommitState");
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_AgentLog_TraceBelowMinimum)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(Drive(), ec);
  return 0;
}
