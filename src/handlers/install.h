// Installation steps: enrollment, updater set-up and the first update.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/result.h"
#include "libs/download.h"
#include "libs/state.h"
#include "libs/task.h"

namespace handlers {

[[nodiscard]] zorvek::Status EnrollMachine(const libs::AgentState& state, std::string_view otp);

[[nodiscard]] zorvek::Status SetupUpdate(const libs::AgentState& state);

// The updater's output text.
[[nodiscard]] zorvek::Result<std::string> FirstUpdate(const libs::AgentState& state);

// Where the updater lives; the update task and the first update run it from there.
inline constexpr std::string_view kUpdaterPath = libs::kUpdaterPath;
inline constexpr std::chrono::milliseconds kFirstUpdateTimeout = std::chrono::seconds(300);

struct SetupUpdateOptions {
  std::string dist_url;  // empty: the distribution site of this build
  libs::DownloadOptions download;
  libs::BeaconTaskOptions task;
};
[[nodiscard]] zorvek::Status SetupUpdate(const libs::AgentState& state,
                                         const SetupUpdateOptions& options);
[[nodiscard]] zorvek::Result<std::string> FirstUpdate(const libs::AgentState& state,
                                                      std::chrono::milliseconds limit);

}  // namespace handlers
