// SetupUpdate and FirstUpdate: the updater is downloaded, scheduled, and run once.
#include <string>
#include <vector>

#include "environments/environments.h"
#include "handlers/install.h"
#include "libs/shell.h"
#include "platform/platform.h"

namespace handlers {
namespace {

// The pinned signer certificates of this build (";"-separated in the build setting).
std::vector<std::string> PinnedThumbprints() {
  std::vector<std::string> pins;
  std::string_view rest = environments::UPDATER_THUMBPRINTS;
  while (!rest.empty()) {
    std::size_t end = rest.find(';');
    if (end != 0) pins.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return pins;
}

}  // namespace

zorvek::Status SetupUpdate(const libs::AgentState& state) {
  return SetupUpdate(state, SetupUpdateOptions{});
}

zorvek::Status SetupUpdate(const libs::AgentState&, const SetupUpdateOptions& options) {
  std::string base =
      options.dist_url.empty() ? std::string(environments::DIST_URL) : options.dist_url;
  std::string url = base + "windows/zorvekagent/" + std::string(environments::UPDATE_CHANNEL) +
                    "/zorvekagent-updater.exe";
  libs::DownloadOptions download = options.download;
  // The updater runs as the system account: on Windows it must carry a trusted signature
  // (of the configured publisher) before it replaces the previous one.
  if (environments::UPDATER_SIGNATURE_CHECK && !download.verify) {
    download.verify = [](std::string_view file) -> zorvek::Status {
      auto checked = platform::VerifyExecutableSignature(file, environments::UPDATER_PUBLISHER,
                                                         PinnedThumbprints());
      if (!checked) return zorvek::Fail("Refused the downloaded updater", checked.error());
      return {};
    };
  }
  if (auto downloaded = libs::DownloadFile(kUpdaterPath, url, download); !downloaded) {
    return downloaded;
  }
  return libs::RegisterBeaconTask(options.task);
}

zorvek::Result<std::string> FirstUpdate(const libs::AgentState& state) {
  return FirstUpdate(state, kFirstUpdateTimeout);
}

zorvek::Result<std::string> FirstUpdate(const libs::AgentState&, std::chrono::milliseconds limit) {
  std::string command = "& \"" + std::string(kUpdaterPath) + "\"";
  libs::ShellResult result = libs::ExecuteShell(command, limit);
  if (result.err) return std::unexpected(*result.err);
  // A run that failed without an error value has an empty text, as the runner gives it.
  return result.stdout_text;
}

}  // namespace handlers
