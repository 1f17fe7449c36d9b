/*
 * Builds one logger per agent module from the fixed kModuleSinks table and keeps it in a
 * process-wide map keyed by module name, which ModuleLogger reads. Each logger writes JSON lines,
 * stamped in UTC or in local RFC 1123 time, to a rotating, compressed file and to a console writer
 * at the same time. A module's directory is created before its logger is made. The modules start
 * in table order, and the first failure stops the rest.
 */
#include "submodules/sinks.h"

#include <map>
#include <string>

#include "libs/log_format.h"
#include "libs/paths.h"
#include "libs/rotating_file.h"
#include "platform/platform.h"

namespace submodules {
namespace {

// One logger per module for the whole process, never torn down. Start-up replaces them only
// in tests.
std::map<std::string_view, libs::Logger*>& Loggers() {
  // The map is allocated and never freed, so it stays valid during static destruction. Its keys
  // view the module names in kModuleSinks, which are literals that live as long as the program.
  static auto* loggers = new std::map<std::string_view, libs::Logger*>();
  return *loggers;
}

zorvek::Status StartModule(const ModuleSink& sink, const SinkSetup& setup) {
  auto logger = std::make_unique<libs::Logger>();
  logger->SetLevel(libs::Level::kInfo);
  if (setup.clock) logger->SetClock(setup.clock);
  // A failure here returns before the slot is touched, so a logger from an earlier start-up of
  // this module stays in place.
  if (auto made = libs::MakeOwnDirectory(sink.directory); !made) {
    return std::unexpected(made.error());
  }
  if (sink.time == SinkTime::kUtc) {
    logger->SetFormatter(
        std::make_unique<libs::UTCFormatter>(std::make_unique<libs::JsonLineFormatter>()));
  } else {
    logger->SetFormatter(std::make_unique<libs::JsonLineFormatter>(libs::TimeStyle::kRfc1123));
  }
  libs::RotatingFileOptions file;
  file.path = std::string(sink.file);
  file.max_size = sink.max_size;
  file.max_backups = sink.max_backups;
  // Backups older than five days are removed whatever max_backups allows; rotated files are
  // compressed.
  file.max_age = std::chrono::hours(5 * 24);
  file.compress = true;
  if (setup.clock) file.clock = setup.clock;
  std::shared_ptr<libs::Writer> console = setup.console;
  if (!console)
    console = std::make_shared<libs::ConsoleWriter>(libs::ConsoleWriter::Stream::kStdout);
  logger->SetOutput(std::make_shared<libs::FanOutWriter>(std::vector<std::shared_ptr<libs::Writer>>{
      std::make_shared<libs::RotatingFile>(std::move(file)), std::move(console)}));
  logger->SetLevel(libs::Level::kInfo);

  // A repeated start-up, as tests run it, deletes the logger the previous one left, so nothing
  // accumulates. Pointers that ModuleLogger returned earlier for this module stop being valid.
  libs::Logger*& slot = Loggers()[sink.module];
  delete slot;
  slot = logger.release();
  return {};
}

}  // namespace

const std::array<ModuleSink, 5> kModuleSinks = {{
    {"tarnex-agent", "C:/ProgramData/ZorvekAgent/Tarnex-Agent/",
     "C:/ProgramData/ZorvekAgent/Tarnex-Agent/Tarnex_Agent.txt", 5 * libs::kMiB, 1,
     SinkTime::kLocalRfc1123},
    {"nsclient", "C:/ProgramData/ZorvekAgent/nsclient/",
     "C:/ProgramData/ZorvekAgent/nsclient/nsclient.log", libs::kMiB, 3, SinkTime::kUtc},
    {"pmd", "C:/ProgramData/ZorvekAgent/pmd/", "C:/ProgramData/ZorvekAgent/pmd/pmd.log", libs::kMiB,
     3, SinkTime::kUtc},
    {"system-monitor", "C:/ProgramData/ZorvekAgent/Tarnex-Sysmon/",
     "C:/ProgramData/ZorvekAgent/Tarnex-Sysmon/system-monitor.log", 5 * libs::kMiB, 1,
     SinkTime::kLocalRfc1123},
    {"winrm", "C:/ProgramData/ZorvekAgent/winrm/", "C:/ProgramData/ZorvekAgent/winrm/winrm.log",
     libs::kMiB, 3, SinkTime::kUtc},
}};

zorvek::Status InitModuleSinks() { return InitModuleSinksWith({}); }

zorvek::Status InitModuleSinksWith(const SinkSetup& setup) {
  // Table order matters: the error returned is the first failing module's, and the modules after
  // it get no logger, so ModuleLogger returns nullptr for them.
  for (const ModuleSink& sink : kModuleSinks) {
    if (auto started = StartModule(sink, setup); !started) return started;
  }
  return {};
}

libs::Logger* ModuleLogger(std::string_view module) {
  auto it = Loggers().find(module);
  return it == Loggers().end() ? nullptr : it->second;
}

}  // namespace submodules
