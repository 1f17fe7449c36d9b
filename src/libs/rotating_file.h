// A log file that rotates by size. Backups are named after the rotation time in UTC,
// pruned by count and age, and gzip-compressed in the background.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/result.h"
#include "libs/logger.h"
#include "platform/platform.h"

namespace libs {

inline constexpr std::uint64_t kMiB = 1024 * 1024;

struct RotatingFileOptions {
  std::string path;  // the live file, a system path with forward slashes
  std::uint64_t max_size = kMiB;
  int max_backups = 3;                                      // 0 keeps every backup
  std::chrono::hours max_age = std::chrono::hours(5 * 24);  // 0 keeps backups of any age
  bool compress = true;
  // Rotation times in backup names and the age limit are read from this clock.
  std::function<std::chrono::system_clock::time_point()> clock = [] {
    return std::chrono::system_clock::now();
  };
};

// "<dir>/<name>-2023-06-27T09-13-13.123<ext>": the rotation time in UTC with milliseconds,
// inserted before the last extension of the file name.
std::string BackupName(std::string_view path, std::chrono::system_clock::time_point when);

class RotatingFile : public Writer {
 public:
  explicit RotatingFile(RotatingFileOptions options);
  // Waits for a pruning run in progress; a requested one that has not started is dropped.
  ~RotatingFile() override;

  // One line, one unbuffered write. The file is opened at the first line, and rotated first
  // when the line would take it beyond the size limit.
  zorvek::Result<std::size_t> Write(std::string_view line) override;

  // Blocks until no pruning run is requested or running.
  void WaitForPruning();
  // The same, for at most `limit`; false when pruning was still pending then.
  bool WaitForPruningFor(std::chrono::milliseconds limit);

 private:
  zorvek::Status OpenExistingOrNew(std::size_t line_size);
  zorvek::Status OpenNew();
  zorvek::Status Rotate();
  void RequestPruning();
  void PruneLoop() noexcept;

  const RotatingFileOptions options_;

  std::mutex mu_;  // the open file and its running size
  platform::File file_;
  std::uint64_t size_ = 0;

  // One background thread, started at the first request; requests made while it works
  // merge into one further run.
  std::mutex prune_mu_;
  std::condition_variable prune_cv_;
  bool prune_requested_ = false;
  bool pruning_ = false;
  bool stopping_ = false;
  std::thread pruner_;
};

// Deletes and compresses the backups of the log file at `options.path` (one pruning run).
// Failures are left for the next run.
void PruneBackups(const RotatingFileOptions& options);

}  // namespace libs
