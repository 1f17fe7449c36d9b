// Reading a Task Scheduler task definition (the XML that `schtasks /query /xml` prints and
// that Windows keeps under System32\Tasks) for the parts that decide what a task runs and as
// whom.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace libs {

struct TaskPrincipal {
  std::string id;         // attribute id
  std::string user_id;    // <UserId>, e.g. "S-1-5-18"
  std::string group_id;   // <GroupId>
  std::string run_level;  // <RunLevel>
};

struct TaskExec {
  std::string command;  // <Command> as stored, quotes included
  std::string arguments;
  std::string working_directory;
};

struct TaskDefinition {
  std::vector<TaskPrincipal> principals;
  std::string actions_context;  // attribute Context of <Actions>
  std::vector<TaskExec> execs;
  std::size_t other_actions = 0;  // <ComHandler>, <SendEmail>, <ShowMessage>
};

// Parses the definition. Accepts UTF-16 (with the byte-order mark, or little-endian
// without) and ASCII-compatible 8-bit text (UTF-8 or a console code page, as schtasks
// prints it); element names are matched without their namespace prefix. Values are
// whitespace-trimmed with entities decoded. A document type declaration, mismatched tags or
// anything that is not one <Task> element is an error.
[[nodiscard]] zorvek::Result<TaskDefinition> ParseTaskDefinition(std::string_view text);

// The local system account, as a principal's UserId.
inline constexpr std::string_view kSystemSid = "S-1-5-18";

// Whether the definition runs exactly `program` (a system path such as
// "C:/Program Files/ZorvekAgent/zorvekagent-updater.exe"), without arguments or working
// directory, as the local system account, and nothing else. The error says what differs.
[[nodiscard]] zorvek::Status CheckRunsAsSystem(const TaskDefinition& task,
                                               std::string_view program);

}  // namespace libs
