// The support bundle: what the service desk needs to see of an installation, as one
// .tar.gz, never with agent.key and without any line that could hold a secret.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "doctor/redact.h"
#include "doctor/tar_gz.h"

namespace doctor {

// Entries sit under this folder of the archive.
inline constexpr std::string_view kBundleRoot = "zorvekagent-doctor/";
// A compressed log backup larger than this when unpacked is left out.
inline constexpr std::size_t kMaxUnpackedLog = 16u * 1024 * 1024;

struct BundleContent {
  std::vector<TarEntry> entries;  // MANIFEST.txt first
  std::vector<Omission> omitted_lines;
  std::vector<std::string> left_out;  // whole files left out, with the reason
};

// Gathers the bundle: the doctor's JSON, the agent log files and backups (backups unpacked),
// listings of the log directory and the module log directories, the state file, agent.csr,
// agent.pem, agent.ca, the task definition file, and the registered task's definition when
// a lookup gave one.
BundleContent CollectBundle(std::string_view doctor_json,
                            const std::optional<std::string>& registered_task_xml,
                            std::int64_t now_seconds);

// Collects, archives, compresses and writes the bundle to `path` (a path of this machine,
// owner-only where the system has such permissions).
[[nodiscard]] zorvek::Result<BundleContent> WriteBundle(
    std::string_view path, std::string_view doctor_json,
    const std::optional<std::string>& registered_task_xml, std::int64_t now_seconds);

}  // namespace doctor
