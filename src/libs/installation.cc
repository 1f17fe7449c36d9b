/*
 * Takes the machine-wide installation lock through the platform layer and sweeps the data and
 * program directories for temporary siblings of the files listed in kOwnFiles. Each directory is
 * scanned first and its matches are removed only after the scan ends, so the iterator never walks
 * a directory whose entries are vanishing under it. A scan error ends the scan of that directory
 * only, and a failed removal skips only that file.
 */
#include "libs/installation.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>
#include <vector>

#include "libs/paths.h"
#include "libs/temporary_names.h"

namespace libs {
namespace {

namespace fs = std::filesystem;

struct OwnFiles {
  std::string_view dir;
  // A fixed size keeps the table constexpr; empty entries are skipped when the targets are built.
  std::array<std::string_view, 5> names;  // empty entries unused
};

constexpr std::array<OwnFiles, 2> kOwnFiles = {{
    {kDataDir, {".machine_state", "agent.csr", "agent.key", "agent.pem", "agent.ca"}},
    {kProgramDir, {"zorvekagent-updater.exe", "ZorvekVeverUMLUpdater", "", "", ""}},
}};

}  // namespace

zorvek::Result<std::optional<platform::MachineLock>> LockInstallation() {
  return platform::TryLockMachine(kInstallationLockName, kDataDir);
}

std::size_t RemoveLeftoverTemporaries() {
  std::size_t removed = 0;
  for (const OwnFiles& own : kOwnFiles) {
    std::vector<NativeName> targets;
    for (std::string_view name : own.names) {
      if (!name.empty()) targets.push_back(ToNativeName(name));
    }
    std::error_code ec;
    std::vector<fs::path> leftovers;
    // Names are compared as the file system gives them: any name a user managed to create
    // there passes by without a conversion that could fail.
    for (fs::directory_iterator it(platform::NativePath(own.dir), ec), end; !ec && it != end;
         it.increment(ec)) {
      auto target = TemporaryTarget(it->path().filename().native());
      // Names that yield no target, or a target outside this directory's list, are left alone.
      if (!target || std::find(targets.begin(), targets.end(), *target) == targets.end()) continue;
      std::error_code type_ec;
      // symlink_status does not follow links, so a link named like a leftover stays, and a type
      // that cannot be read counts as not a regular file.
      if (!fs::is_regular_file(it->symlink_status(type_ec))) continue;
      leftovers.push_back(it->path());
    }
    for (const fs::path& path : leftovers) {
      std::error_code remove_ec;
      // Only successful removals are counted.
      if (fs::remove(path, remove_ec)) ++removed;
    }
  }
  return removed;
}

}  // namespace libs
