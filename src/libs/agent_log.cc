// Placeholder until the agent log lands: plain lines on standard output.
#include "libs/agent_log.h"

#include "platform/platform.h"

namespace libs {
namespace {
std::string g_uuid = "00000000-0000-4000-8000-000000000000";
std::chrono::system_clock::time_point g_start;
}  // namespace

zorvek::Status initAgentLog(std::string_view, const RandomSource&) {
  g_start = std::chrono::system_clock::now();
  return {};
}

void Log(std::uint32_t level, std::string_view message, std::string_view, const AgentState&) {
  if (level != 0 && level != 2 && level != 3 && level != 4) return;
  (void)platform::WriteStdout(std::string(message) + "\n");
  if (level == 0) throw SafetyPanic(std::string(kSafetyPanicPrefix) + std::string(message));
}

void LogPlain(Level level, std::string_view message) {
  if (static_cast<std::uint32_t>(level) <= 4) (void)platform::WriteStdout(std::string(message) + "\n");
}

void TimeTrack(std::chrono::steady_clock::time_point, std::string_view) {}
const std::string& ExecutionUuid() { return g_uuid; }
std::chrono::system_clock::time_point ExecutionStart() { return g_start; }
}  // namespace libs
