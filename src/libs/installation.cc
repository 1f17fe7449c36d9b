#include "libs/installation.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "libs/paths.h"
#include "libs/temporary_names.h"

namespace libs {
namespace {

namespace fs = std::filesystem;

// The files the installer writes through a temporary sibling, by directory.
struct OwnFile {
  std::string_view dir;
  std::string_view name;
};
constexpr OwnFile kOwnFiles[] = {
    {kDataDir, ".machine_state"},
    {kDataDir, "agent.csr"},
    {kDataDir, "agent.key"},
    {kDataDir, "agent.pem"},
    {kDataDir, "agent.ca"},
    {kProgramDir, "zorvekagent-updater.exe"},
    {kProgramDir, "ZorvekVeverUMLUpdater"},
};

}  // namespace

zorvek::Result<std::optional<platform::MachineLock>> LockInstallation() {
  return platform::TryLockMachine(kInstallationLockName, kDataDir);
}

std::size_t RemoveLeftoverTemporaries() {
  std::size_t removed = 0;
  for (std::string_view dir : {kDataDir, kProgramDir}) {
    std::vector<NativeName> targets;
    for (const OwnFile& own : kOwnFiles) {
      if (own.dir == dir) targets.push_back(ToNativeName(own.name));
    }
    std::error_code ec;
    std::vector<fs::path> leftovers;
    // Names are compared as the file system gives them: any name a user managed to create
    // there passes by without a conversion that could fail.
    for (fs::directory_iterator it(platform::NativePath(dir), ec), end; !ec && it != end;
         it.increment(ec)) {
      auto target = TemporaryTarget(it->path().filename().native());
      if (!target || std::find(targets.begin(), targets.end(), *target) == targets.end()) continue;
      std::error_code type_ec;
      if (!fs::is_regular_file(it->symlink_status(type_ec))) continue;
      leftovers.push_back(it->path());
    }
    for (const fs::path& path : leftovers) {
      std::error_code remove_ec;
      if (fs::remove(path, remove_ec)) ++removed;
    }
  }
  return removed;
}

}  // namespace libs
