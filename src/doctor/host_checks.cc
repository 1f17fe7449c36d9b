/*
 * Three checks that look only at the local machine: whether the agent log directory accepts a new
 * file, whether the volumes of the data and program directories have enough free space, and the
 * latest error-level entry in the agent log. Each failed platform call becomes a check outcome
 * with the error text, failed for the first two and information for the log, and never an error of
 * the run.
 */
#include "doctor/host_checks.h"

#include <array>
#include <nlohmann/json.hpp>

#include "libs/agent_log.h"
#include "libs/paths.h"
#include "platform/platform.h"

namespace doctor {
namespace {

// Lower-case hex, high nibble first, two characters per byte, so the 8 random bytes give 16
// characters.
std::string Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Integer division truncates, so 1572864 bytes shows as "1 MiB".
std::string Mebibytes(std::uint64_t bytes) {
  return std::to_string(bytes / (1024 * 1024)) + " MiB";
}

}  // namespace

Check CheckLogDirectory() {
  Check check = Make("host.log_dir", "Log directory writable", Outcome::kPass, "");
  const std::string dir(libs::kAgentLogDir);
  check.details.emplace_back("path", dir);
  // A name nobody can guess, so no file of someone else's is opened in its place.
  std::array<std::uint8_t, 8> random{};
  if (auto st = platform::SecureRandom(random); !st) {
    check.outcome = Outcome::kFail;
    check.reason = "no random name for the test file: " + st.error().text;
    return check;
  }
  const std::string probe = dir + ".doctor-" + Hex(random) + ".tmp";
  auto file = platform::OpenFile(probe, platform::OpenMode::kTruncate, 0600);
  if (!file) {
    check.outcome = Outcome::kFail;
    check.reason = "cannot create a file in " + dir + ": " + file.error().text;
    return check;
  }
  // The probe is closed and its removal is attempted even when the write failed; a write failure
  // is reported ahead of a removal failure, and Close's result is not checked.
  auto written = file->Write("x");
  (void)file->Close();
  auto removed = platform::RemoveFile(probe);
  if (!written) {
    check.outcome = Outcome::kFail;
    check.reason = "cannot write in " + dir + ": " + written.error().text;
  } else if (!removed) {
    check.outcome = Outcome::kFail;
    check.reason = "the test file could not be removed: " + removed.error().text;
  } else {
    check.reason = dir + " accepts new files";
  }
  return check;
}

std::vector<Check> CheckFreeSpace(std::uint64_t min_free_bytes) {
  std::vector<Check> out;
  struct Place {
    const char* id;
    const char* name;
    std::string_view path;
  };
  // Data directory first, then program directory, each as its own check.
  for (const Place& p :
       {Place{"host.disk_data", "Free space for the data directory", libs::kDataDir},
        Place{"host.disk_program", "Free space for the program directory", libs::kProgramDir}}) {
    Check check = Make(p.id, p.name, Outcome::kPass, "");
    check.details.emplace_back("path", std::string(p.path));
    auto free = platform::FreeDiskBytes(p.path);
    if (!free) {
      check.outcome = Outcome::kFail;
      check.reason = "free space unknown: " + free.error().text;
    } else {
      check.details.emplace_back("free_bytes", std::to_string(*free));
      check.reason = Mebibytes(*free) + " free on the volume of " + std::string(p.path);
      // Compared in bytes, not in the truncated MiB shown in the reason.
      if (*free < min_free_bytes) {
        check.outcome = Outcome::kFail;
        check.reason += "; at least " + Mebibytes(min_free_bytes) + " are needed";
      }
    }
    out.push_back(std::move(check));
  }
  return out;
}

Check CheckLastLogError() {
  Check check = Make("host.last_error", "Last error in the agent log", Outcome::kInfo, "");
  const std::string dir(libs::kAgentLogDir);
  auto listing = platform::ListDirectory(dir);
  if (!listing) {
    check.reason = "no agent log: " + listing.error().text;
    return check;
  }
  std::string best_time, best_msg, best_file;
  for (const auto& entry : *listing) {
    // Live files and uncompressed backups; compressed backups are older than both.
    if (entry.directory || !entry.name.ends_with(".log")) continue;
    auto text = platform::ReadWholeFile(dir + entry.name);
    if (!text) continue;
    std::string_view rest(*text);
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      // When no line feed is left, the last line is the whole remainder and rest becomes empty,
      // ending the loop.
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      // Cheap filter before parsing: only error-level entries are wanted.
      if (line.find("\"level\":\"error\"") == std::string_view::npos &&
          line.find("\"level\":\"fatal\"") == std::string_view::npos &&
          line.find("\"level\":\"panic\"") == std::string_view::npos) {
        continue;
      }
      auto doc = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (!doc.is_object() || !doc["time"].is_string() || !doc["msg"].is_string()) continue;
      std::string time = doc["time"].get<std::string>();
      // RFC 3339 times in UTC sort as text.
      if (time >= best_time) {
        best_time = time;
        best_msg = doc["msg"].get<std::string>();
        best_file = entry.name;
      }
    }
  }
  if (best_time.empty()) {
    check.reason = "no error entry in " + dir;
    return check;
  }
  check.details.emplace_back("time", best_time);
  check.details.emplace_back("message", best_msg);
  check.details.emplace_back("file", dir + best_file);
  check.reason = best_time + ": " + best_msg;
  return check;
}

}  // namespace doctor
