// The machine state record and its file, C:/ProgramData/ZorvekAgent/.machine_state.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace libs {

// Copied by value wherever it goes (every log entry, every installation step).
struct AgentState {
  std::string MachineID;  // machine fingerprint; empty means no state is known
  bool Enabled = false;   // true once the agent certificate has been issued
  std::string Name;       // host name at enrollment
  std::string UpdateChannel;
};

inline constexpr std::string_view kStateFileName = ".machine_state";
// A state file larger than this is not read: it loads as unreadable, like a malformed one.
inline constexpr std::size_t kMaxStateFileBytes = 64 * 1024;

// The compact JSON of the state file and of the log's agent_state member.
std::string EncodeState(const AgentState& state);

// On any failure the caller gets the error and no partly decoded record.
[[nodiscard]] zorvek::Result<AgentState> LoadState();

// Replaces the state file as a whole.
[[nodiscard]] zorvek::Status CommitState(const AgentState& state);

}  // namespace libs
