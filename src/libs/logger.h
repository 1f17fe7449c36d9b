// A small structured logger: severity levels, per-level hooks, a formatter and one output.
// The agent log and the module log sinks are each one Logger with their own formatter and
// rotating file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace libs {

// Numbered from the most severe; an entry passes when its number is at most the minimum.
enum class Level : std::uint32_t {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

inline constexpr std::size_t kLevelCount = 7;

// The name written in the line: "panic", "fatal", "error", "warning", "info", "debug",
// "trace"; "unknown" for numbers outside the table.
std::string_view LevelName(Level level);

// Field values are kept as compact JSON text (a string value with its quotes, a nested
// object as written), so formatters and hooks pass them on without re-encoding. The map
// orders keys by their bytes, which is the order of the line.
using Fields = std::map<std::string, std::string, std::less<>>;

struct Entry {
  std::chrono::system_clock::time_point time;
  // Whether the time is shown in UTC rather than in the machine's local time.
  bool utc = false;
  Level level = Level::kInfo;
  std::string message;
  Fields fields;
};

// Turns an entry into the bytes of its line. May adjust the entry (UTCFormatter does).
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual zorvek::Result<std::string> Format(Entry& entry) const = 0;
};

// A target of log lines. Returns how many bytes were accepted; fewer than given counts as a
// failure of the target.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual zorvek::Result<std::size_t> Write(std::string_view bytes) = 0;
};

// Standard output or standard error of the process.
class ConsoleWriter : public Writer {
 public:
  enum class Stream { kStdout, kStderr };
  explicit ConsoleWriter(Stream stream) : stream_(stream) {}
  zorvek::Result<std::size_t> Write(std::string_view bytes) override;

 private:
  Stream stream_;
};

// Writes each line to every target in order, and stops at the first target that fails or
// takes fewer bytes than given: the targets behind it do not get the line.
class FanOutWriter : public Writer {
 public:
  explicit FanOutWriter(std::vector<std::shared_ptr<Writer>> targets)
      : targets_(std::move(targets)) {}
  zorvek::Result<std::size_t> Write(std::string_view bytes) override;

 private:
  std::vector<std::shared_ptr<Writer>> targets_;
};

// Called for every entry of the level it was registered for, before the entry is formatted.
using Hook = std::function<zorvek::Status(const Entry&)>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

class Logger {
 public:
  // Minimum level info, no hooks, no output (lines go nowhere until SetOutput), a JSON line
  // formatter, pipeline problems on standard error.
  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetFormatter(std::unique_ptr<Formatter> formatter);
  void SetOutput(std::shared_ptr<Writer> output);
  // Where the logger reports its own problems ("Failed to write to log, ...").
  void SetDiagnostics(std::shared_ptr<Writer> diagnostics);
  // The source of entry times.
  void SetClock(Clock clock);

  void SetLevel(Level level) { min_level_.store(static_cast<std::uint32_t>(level)); }
  Level GetLevel() const { return static_cast<Level>(min_level_.load()); }
  bool Enabled(Level level) const { return static_cast<std::uint32_t>(level) <= min_level_.load(); }

  // Hooks of one level run in the order they were added.
  void AddHook(Level level, Hook hook);

  // The pipeline of one entry: level test, time stamp, hooks (outside the lock), then
  // format and write under the lock. Problems go to the diagnostics writer, never to the
  // caller.
  void Write(Level level, std::string_view message, Fields fields = {});

 private:
  void Report(std::string_view prefix, const std::string& cause);

  std::atomic<std::uint32_t> min_level_{static_cast<std::uint32_t>(Level::kInfo)};

  std::mutex hooks_mu_;
  std::vector<Hook> hooks_[kLevelCount];

  std::mutex mu_;  // formatting and writing, one entry at a time
  std::unique_ptr<Formatter> formatter_;
  std::shared_ptr<Writer> output_;
  std::shared_ptr<Writer> diagnostics_;
  Clock clock_;
};

}  // namespace libs
