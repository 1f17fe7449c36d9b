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
  if (auto st = MakeOwnDirectory(kDataDir); !st) return st;
  return MakeOwnDirectory(kProgramDir);
}

zorvek::Status MakeOwnDirectory(std::string_view path) {
  // The system folder each tree of ours lives in; users may create folders there.
  for (std::string_view root : {kDataDir, kProgramDir}) {
    std::string_view dir = root.substr(0, root.size() - 1);  // without the trailing '/'
    if (path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/')) {
      return platform::MakeOwnDirectories(dir.substr(0, dir.rfind('/')), path);
    }
  }
  return zorvek::Fail("mkdir " + std::string(path) + ": not a directory of the installer");
}

}  // namespace libs
