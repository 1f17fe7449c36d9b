// The system's directories. Paths keep forward slashes; a file path is a directory joined
// with a name by a single "/".
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace libs {

inline constexpr std::string_view kDataDir = "C:/ProgramData/ZorvekAgent/";
inline constexpr std::string_view kProgramDir = "C:/Program Files/ZorvekAgent/";

// dir + "/" + name, without doubling a trailing slash of dir.
std::string JoinPath(std::string_view dir, std::string_view name);

// Removes the file; one that is not there is no error.
[[nodiscard]] zorvek::Status RemoveIfPresent(std::string_view path);

// Creates the data directory, then the program directory (mode 0777, parents included).
// The first failure is returned and the second directory is not attempted.
[[nodiscard]] zorvek::Status CreatePaths();

}  // namespace libs
