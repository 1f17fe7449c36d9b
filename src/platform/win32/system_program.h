// How a process is started on Windows: a program found along PATH, or one of the system's own
// programs by full path with a PATH of the system folders. Shared with the tests, which
// check the product's way in a test build too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace platform::win32 {

struct ProgramStart {
  std::string name;          // as asked for; looked up along PATH when `path` is empty
  std::wstring path;         // full path of the program to start
  std::wstring environment;  // a whole environment block; empty: the caller's own
};

// The system program `name` (a path below the system folder) by full path, with the
// caller's environment but a PATH of the system folders only.
ProgramStart SystemProgramStart(std::string_view name);

std::expected<Child, SpawnError> SpawnResolved(const ProgramStart& start,
                                               const std::vector<std::string>& args, Job job);

}  // namespace platform::win32
