#include "libs/paths.h"

#include "platform/platform.h"

namespace libs {

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

zorvek::Status CreatePaths() {
  // The data directory first: the program directory is useless without it.
  if (auto st = platform::MakeDirectories(kDataDir, 0777); !st) return st;
  return platform::MakeDirectories(kProgramDir, 0777);
}

}  // namespace libs
