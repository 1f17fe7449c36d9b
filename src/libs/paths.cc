#include "libs/paths.h"

#include <filesystem>
#include <system_error>

#include "platform/platform.h"

namespace libs {

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

zorvek::Status RemoveIfPresent(std::string_view path) {
  std::error_code ec;
  std::filesystem::remove(platform::NativePath(path), ec);
  // Under a parent that is no directory nothing can be there either.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    return zorvek::Fail("remove " + std::string(path) + ": " + ec.message());
  }
  return {};
}

zorvek::Status CreatePaths() {
  // The data directory first: the program directory is useless without it.
  if (auto st = platform::MakeDirectories(kDataDir, 0777); !st) return st;
  return platform::MakeDirectories(kProgramDir, 0777);
}

}  // namespace libs
