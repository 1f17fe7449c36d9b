// Start-up of the agent modules' own log sinks. The installer carries the modules' start-up
// code, so their directories exist after every run; nothing of the installer writes through
// these loggers, so their files are never created by it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "libs/logger.h"

namespace submodules {

enum class SinkTime {
  kUtc,           // UTCFormatter over the JSON line formatter, as the agent log
  kLocalRfc1123,  // JSON line formatter with local "Tue, 27 Jun 2023 11:13:13 CEST" stamps
};

struct ModuleSink {
  std::string_view module;
  std::string_view directory;
  std::string_view file;
  std::uint64_t max_size;
  int max_backups;
  SinkTime time;
};

// The five modules, in the order their start-ups run.
extern const std::array<ModuleSink, 5> kModuleSinks;

// What start-up may take from its caller instead of the machine's own (tests).
struct SinkSetup {
  std::shared_ptr<libs::Writer> console;  // standard output when empty
  libs::Clock clock;                      // the system clock when empty
};

// Runs the five module start-ups in order; the first directory that cannot be created is
// returned (the caller prints it and exits with status 2) and the later modules do not run.
[[nodiscard]] zorvek::Status InitModuleSinks();
[[nodiscard]] zorvek::Status InitModuleSinksWith(const SinkSetup& setup);

// The logger a module's start-up made; nullptr before it ran.
libs::Logger* ModuleLogger(std::string_view module);

}  // namespace submodules
