// The agent log: JSON lines to a rotating file under the data directory and to standard
// output, run fields on every entry made through Log, hooks per level, and the safety panic.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "libs/logger.h"
#include "libs/state.h"

namespace libs {

// The one exception of the system: raised by Log at level 0 after its entry was written,
// caught only by the driver's exit handler. Its text starts with kSafetyPanicPrefix.
class SafetyPanic : public std::exception {
 public:
  explicit SafetyPanic(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

inline constexpr std::string_view kSafetyPanicPrefix = "Safety panic Praxon:";

// The safety panic's text: the prefix immediately followed by the message, no blank between.
std::string SafetyPanicText(std::string_view message);

using RandomSource = std::function<zorvek::Status(std::span<std::uint8_t>)>;

// Start-up of the agent log, first of all start-up routines. A failure (random source, log
// directory) is returned; the caller prints it on standard error and exits with status 2.
[[nodiscard]] zorvek::Status initAgentLog(std::string_view invocation_path,
                                          const RandomSource& random = {});

// What start-up may take from its caller instead of the machine's own: tests give a fixed
// random source and clock and capture the console. Empty members mean the real thing.
struct AgentLogSetup {
  RandomSource random;                  // platform::SecureRandom
  Clock clock;                          // the system clock: start time, entry times, backups
  std::shared_ptr<Writer> console;      // standard output
  std::shared_ptr<Writer> diagnostics;  // standard error
};

// initAgentLog with the given sources and targets.
[[nodiscard]] zorvek::Status initAgentLogWith(std::string_view invocation_path,
                                              const AgentLogSetup& setup);

inline constexpr std::string_view kAgentLogDir = "C:/ProgramData/ZorvekAgent/log/";

// The part of an invocation path behind its last / or \ and any drive prefix, extension
// kept: C:\Users\someone\Downloads\Setup.exe gives Setup.exe.
std::string InvocationBaseName(std::string_view invocation_path);

// kAgentLogDir + base name + ".log".
std::string AgentLogFilePath(std::string_view invocation_path);

// Waits, at most `limit`, until the agent log's pending pruning and compression of backups
// are done, so that a process that ends right after a rotation leaves no more backups than
// the limit. false when they were still running at the limit.
bool FinishLogPruning(std::chrono::milliseconds limit);

// The agent logger, for hooks (error tracking) and plain entries. Before initAgentLog it
// writes nowhere.
Logger& AgentLogger();

// Writes one entry with the run fields. Level 0 writes it at error level and then throws
// SafetyPanic; levels other than 0, 2, 3 and 4 write nothing.
void Log(std::uint32_t level, std::string_view message, std::string_view module,
         const AgentState& state);

// A plain entry (level, msg, time only) through the agent logger.
void LogPlain(Level level, std::string_view message);

// The trace line "<name> took <duration>".
void TimeTrack(std::chrono::steady_clock::time_point start, std::string_view name);

const std::string& ExecutionUuid();
std::chrono::system_clock::time_point ExecutionStart();

}  // namespace libs
