#include "libs/agent_log.h"

#include <array>
#include <atomic>

#include "environments/environments.h"
#include "libs/duration_text.h"
#include "libs/json_text.h"
#include "libs/log_format.h"
#include "libs/paths.h"
#include "libs/rotating_file.h"
#include "platform/platform.h"

namespace libs {
namespace {

// Fixed during start-up; the JSON texts are kept ready because every entry carries them.
struct RunIdentity {
  std::chrono::system_clock::time_point start;
  std::string uuid;
  std::string start_json;
  std::string uuid_json;
};

// Never destroyed: nothing of the agent log is torn down at exit, and pruning may still run
// in the background when the process ends. Start-up replaces them only in tests.
std::atomic<Logger*> g_logger{new Logger()};
RunIdentity* g_identity = new RunIdentity{};
// The agent log's file, for the wait at exit; owned by the logger's output.
std::atomic<RotatingFile*> g_log_file{nullptr};

zorvek::Result<std::string> NewUuidText(const RandomSource& random) {
  std::array<std::uint8_t, 16> bytes{};
  auto drawn = random ? random(bytes) : platform::SecureRandom(bytes);
  if (!drawn) return std::unexpected(drawn.error());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0f];
  }
  return text;
}

}  // namespace

std::string InvocationBaseName(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    path.remove_prefix(2);
  }
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  if (std::size_t sep = path.find_last_of("/\\"); sep != std::string_view::npos) {
    path.remove_prefix(sep + 1);
  }
  return path.empty() ? std::string(".") : std::string(path);
}

std::string AgentLogFilePath(std::string_view invocation_path) {
  return std::string(kAgentLogDir) + InvocationBaseName(invocation_path) + ".log";
}

zorvek::Status initAgentLog(std::string_view invocation_path, const RandomSource& random) {
  AgentLogSetup setup;
  setup.random = random;
  return initAgentLogWith(invocation_path, setup);
}

zorvek::Status initAgentLogWith(std::string_view invocation_path, const AgentLogSetup& setup) {
  Clock clock = setup.clock ? setup.clock : [] { return std::chrono::system_clock::now(); };
  auto identity = std::make_unique<RunIdentity>();
  identity->start = clock();
  auto uuid = NewUuidText(setup.random);
  if (!uuid) return std::unexpected(uuid.error());
  identity->uuid = std::move(*uuid);
  identity->start_json = JsonString(Rfc3339Utc(identity->start));
  identity->uuid_json = JsonString(identity->uuid);

  auto logger = std::make_unique<Logger>();
  logger->SetClock(clock);
  if (setup.diagnostics) logger->SetDiagnostics(setup.diagnostics);
  if (auto made = MakeOwnDirectory(kAgentLogDir); !made) {
    return std::unexpected(made.error());
  }
  logger->SetFormatter(std::make_unique<UTCFormatter>(std::make_unique<JsonLineFormatter>()));

  RotatingFileOptions file;
  file.path = AgentLogFilePath(invocation_path);
  file.clock = clock;
  std::shared_ptr<Writer> console = setup.console;
  if (!console) console = std::make_shared<ConsoleWriter>(ConsoleWriter::Stream::kStdout);
  auto log_file = std::make_shared<RotatingFile>(std::move(file));
  RotatingFile* log_file_ptr = log_file.get();
  logger->SetOutput(std::make_shared<FanOutWriter>(
      std::vector<std::shared_ptr<Writer>>{std::move(log_file), std::move(console)}));
  logger->SetLevel(Level::kInfo);

  // Only tests start up twice; production keeps the first logger for the whole process.
  delete g_identity;
  g_identity = identity.release();
  g_log_file = log_file_ptr;
  delete g_logger.exchange(logger.release());
  return {};
}

bool FinishLogPruning(std::chrono::milliseconds limit) {
  RotatingFile* file = g_log_file.load();
  return file == nullptr || file->WaitForPruningFor(limit);
}

Logger& AgentLogger() { return *g_logger.load(); }

void Log(std::uint32_t level, std::string_view message, std::string_view module,
         const AgentState& state) {
  Level entry_level;
  switch (level) {
    case 0:
    case 2:
      entry_level = Level::kError;
      break;
    case 3:
      entry_level = Level::kWarning;
      break;
    case 4:
      entry_level = Level::kInfo;
      break;
    default:
      return;
  }
  Logger& logger = AgentLogger();
  if (logger.Enabled(entry_level)) {
    Fields fields;
    fields.emplace("agent_module", JsonString(module));
    fields.emplace("agent_state", EncodeState(state));
    fields.emplace("agent_version", JsonString(environments::AGENT_SHORT_SHA));
    fields.emplace("execution_start", g_identity->start_json);
    fields.emplace("execution_uuid", g_identity->uuid_json);
    logger.Write(entry_level, message, std::move(fields));
  }
  if (level == 0) throw SafetyPanic(SafetyPanicText(message));
}

std::string SafetyPanicText(std::string_view message) {
  std::string text(kSafetyPanicPrefix);
  text += message;
  return text;
}

void LogPlain(Level level, std::string_view message) { AgentLogger().Write(level, message); }

void TimeTrack(std::chrono::steady_clock::time_point start, std::string_view name) {
  Logger& logger = AgentLogger();
  // Trace is below the minimum in production: skip building the text.
  if (!logger.Enabled(Level::kTrace)) return;
  auto elapsed = std::chrono::steady_clock::now() - start;
  std::string message(name);
  message += " took ";
  message += DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
  logger.Write(Level::kTrace, message);
}

const std::string& ExecutionUuid() { return g_identity->uuid; }
std::chrono::system_clock::time_point ExecutionStart() { return g_identity->start; }

}  // namespace libs
