// Placeholder until this step lands; replaced by its implementation.
#include "libs/shell.h"

namespace libs {
ShellResult ExecuteShell(std::string_view, std::chrono::milliseconds) { return {false, zorvek::Error{"not available in this build yet"}, {}}; }
ShellResult executeShellCMD(std::string_view) { return {false, zorvek::Error{"not available in this build yet"}, {}}; }
zorvek::Result<std::string> GetWmiInfo(std::string_view) { return zorvek::Fail("not available in this build yet"); }
}  // namespace libs
