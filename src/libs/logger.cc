/*
 * Implements the level names, the console and fan-out writers, and the Logger pipeline. Two
 * mutexes split the state: hooks_mu_ guards only the hook lists, while mu_ guards formatter,
 * output, diagnostics and clock. Write takes them one after the other, never nested, and copies
 * the clock and the hook list out so that no lock is held while the clock or a hook runs. Every
 * failure inside Write ends in Report, which is only called with mu_ held.
 */
#include "libs/logger.h"

#include "libs/log_format.h"
#include "platform/platform.h"

namespace libs {

std::string_view LevelName(Level level) {
  static constexpr std::string_view kNames[kLevelCount] = {"panic", "fatal", "error", "warning",
                                                           "info",  "debug", "trace"};
  auto index = static_cast<std::uint32_t>(level);
  // A level outside the table, for example static_cast<Level>(9), is named "unknown".
  return index < kLevelCount ? kNames[index] : "unknown";
}

zorvek::Result<std::size_t> ConsoleWriter::Write(std::string_view bytes) {
  auto written =
      stream_ == Stream::kStdout ? platform::WriteStdout(bytes) : platform::WriteStderr(bytes);
  if (!written) return std::unexpected(written.error());
  // On success the whole input counts as accepted.
  return bytes.size();
}

zorvek::Result<std::size_t> FanOutWriter::Write(std::string_view bytes) {
  for (const auto& target : targets_) {
    auto n = target->Write(bytes);
    // The first failing target's error is returned as it is, and the targets after it are not
    // written.
    if (!n) return n;
    if (*n != bytes.size()) return zorvek::Fail("short write");
  }
  return bytes.size();
}

Logger::Logger()
    : formatter_(std::make_unique<JsonLineFormatter>()),
      diagnostics_(std::make_shared<ConsoleWriter>(ConsoleWriter::Stream::kStderr)),
      clock_([] { return std::chrono::system_clock::now(); }) {}

Logger::~Logger() = default;

void Logger::SetFormatter(std::unique_ptr<Formatter> formatter) {
  std::lock_guard lock(mu_);
  formatter_ = std::move(formatter);
}

void Logger::SetOutput(std::shared_ptr<Writer> output) {
  std::lock_guard lock(mu_);
  output_ = std::move(output);
}

void Logger::SetDiagnostics(std::shared_ptr<Writer> diagnostics) {
  std::lock_guard lock(mu_);
  diagnostics_ = std::move(diagnostics);
}

void Logger::SetClock(Clock clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

void Logger::AddHook(Level level, Hook hook) {
  auto index = static_cast<std::uint32_t>(level);
  // A hook for a level outside the table is dropped without notice.
  if (index >= kLevelCount) return;
  std::lock_guard lock(hooks_mu_);
  hooks_[index].push_back(std::move(hook));
}

void Logger::Report(std::string_view prefix, const std::string& cause) {
  std::string text(prefix);
  text += cause;
  text += '\n';
  // Nowhere left to complain if this fails too.
  if (diagnostics_) (void)diagnostics_->Write(text);
}

void Logger::Write(Level level, std::string_view message, Fields fields) {
  // The level test comes first so that dropped entries cost nothing.
  if (!Enabled(level)) return;

  Clock clock;
  {
    std::lock_guard lock(mu_);
    clock = clock_;
  }
  // utc starts false; hooks run before the formatter, so they see it false even when a
  // UTCFormatter will later set it.
  Entry entry{clock(), false, level, std::string(message), std::move(fields)};

  // Hooks run outside the lock: a slow report must not hold up other threads' lines, and a
  // hook may itself log.
  auto index = static_cast<std::uint32_t>(level);
  std::vector<Hook> hooks;
  if (index < kLevelCount) {
    std::lock_guard lock(hooks_mu_);
    // A copy, so a hook added while these run takes effect only from the next entry.
    hooks = hooks_[index];
  }
  for (const auto& hook : hooks) {
    if (auto fired = hook(entry); !fired) {
      std::lock_guard lock(mu_);
      Report("Failed to fire hook: ", fired.error().text);
      // The first failing hook stops the remaining hooks of this level, but the entry is still
      // formatted and written.
      break;
    }
  }

  std::lock_guard lock(mu_);
  // Formatting happens even without an output, so format errors are reported either way.
  auto line = formatter_->Format(entry);
  if (!line) {
    Report("Failed to obtain reader, ", line.error().text);
    return;
  }
  if (!output_) return;
  if (auto written = output_->Write(*line); !written) {
    Report("Failed to write to log, ", written.error().text);
  } else if (*written != line->size()) {
    Report("Failed to write to log, ", "short write");
  }
}

}  // namespace libs
