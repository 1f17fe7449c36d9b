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

// Creates the data directory, then the program directory (parents included), as the
// installer's own (MakeOwnDirectory). The first failure is returned and the second directory
// is not attempted.
[[nodiscard]] zorvek::Status CreatePaths();

// Creates a directory at or below the data or the program directory as one the installer
// trusts: every directory from C:/ProgramData/ZorvekAgent (or C:/Program Files/ZorvekAgent)
// down is made with a protected access list or, when it exists, checked and refused when it
// is a link or another user's (platform::MakeOwnDirectories).
[[nodiscard]] zorvek::Status MakeOwnDirectory(std::string_view path);

}  // namespace libs
