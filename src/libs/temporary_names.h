// The names the installer's files have while they are being written, and file names as the
// file system gives them.
//
// A file written whole goes first to "<name>.tmp-<suffix>" beside it (the platform's atomic
// write: 6 letters or digits on the Linux stand-in, 12 lower-case hexadecimal digits on
// Windows); a download goes to "<name>.part-<12 lower-case hexadecimal digits>". A run that is
// killed between writing and renaming leaves such a file behind.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace libs {

// A file name exactly as the file system gives it: bytes on Linux, UTF-16 on Windows, where a
// name may hold an unpaired surrogate that no UTF-8 text can carry. Directory listings are
// matched in this form, never converted.
using NativeName = std::filesystem::path::string_type;

// The native form of a UTF-8 file name.
NativeName ToNativeName(std::string_view utf8_name);

// The name whose temporary sibling `name` is, or nothing when `name` is no temporary name.
std::optional<NativeName> TemporaryTarget(const NativeName& name);

}  // namespace libs
