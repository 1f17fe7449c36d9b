/*
 * Gathers the support bundle's files in memory and writes them as one gzip-compressed tar.
 * CollectBundle drives a Collector whose three lists (entries, left_out and omitted_lines) grow as
 * each source is tried. Text goes through KeepSafeLines together with the shared omitted_lines
 * list. PEM files are copied whole unless they hold a private key block, and a file that cannot be
 * read is noted with its reason instead of ending the run. When every source has been tried, a
 * manifest built from the three lists goes to the front, and WriteBundle archives, compresses and
 * writes the result, stopping at the first failing step.
 */
#include "doctor/bundle.h"

#include <chrono>

#include "libs/agent_log.h"
#include "libs/paths.h"
#include "libs/task.h"
#include "libs/utf16.h"
#include "platform/platform.h"
#include "submodules/sinks.h"

namespace doctor {
namespace {

// Whole seconds since the epoch, truncated by duration_cast; log entries use this as their mtime
// so they keep their file's time, while other entries carry now_seconds.
std::int64_t Seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Writes one line per entry: kind, size, UTC stamp and name. A failed listing returns the error
// text as the whole listing, so the bundle still shows why the directory could not be read.
std::string Listing(std::string_view dir) {
  auto entries = platform::ListDirectory(dir);
  if (!entries) return entries.error().text + "\n";
  std::string out;
  for (const auto& e : *entries) {
    // UTC, without the platform's time zone functions.
    auto days = std::chrono::floor<std::chrono::days>(e.modified);
    std::chrono::year_month_day ymd{days};
    std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::seconds>(e.modified - days)};
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ",
                  static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), static_cast<long>(hms.hours().count()),
                  static_cast<long>(hms.minutes().count()),
                  static_cast<long>(hms.seconds().count()));
    // "dir " carries a space so all three kinds are four characters wide; an entry flagged as both
    // directory and link is shown as a directory.
    std::string kind = e.directory ? "dir " : e.link ? "link" : "file";
    out += kind + " " + std::to_string(e.size) + " " + stamp + " " + e.name + "\n";
  }
  return out;
}

// Accumulates the bundle; now must be set before AddFile or AddPublicPem, as it becomes their
// entries' mtime.
struct Collector {
  BundleContent content;
  std::int64_t now = 0;

  void AddText(std::string name, std::string_view text, std::int64_t mtime) {
    // Every entry name is prefixed with kBundleRoot so the archive unpacks into one folder.
    std::string kept = KeepSafeLines(name, text, content.omitted_lines);
    content.entries.push_back(TarEntry{std::string(kBundleRoot) + name, std::move(kept), mtime});
  }
  void LeaveOut(std::string_view path, std::string_view reason) {
    content.left_out.push_back(std::string(path) + ": " + std::string(reason));
  }
  // A file of the machine, as text with the secret lines left out.
  void AddFile(std::string_view path, std::string name) {
    auto bytes = platform::ReadWholeFile(path);
    if (!bytes) {
      LeaveOut(path, "not readable (" + bytes.error().text + ")");
      return;
    }
    AddText(std::move(name), *bytes, now);
  }
  // A PEM file that should hold only public material: a private key block leaves it out.
  void AddPublicPem(std::string_view path, std::string name) {
    auto bytes = platform::ReadWholeFile(path);
    if (!bytes) {
      LeaveOut(path, "not readable (" + bytes.error().text + ")");
      return;
    }
    // A plain text search, so any PEM label containing "PRIVATE KEY" matches, and the whole file
    // is dropped rather than only that block; kept files skip KeepSafeLines and are stored byte
    // for byte.
    if (bytes->find("PRIVATE KEY") != std::string::npos) {
      LeaveOut(path, "holds private key material");
      return;
    }
    content.entries.push_back(TarEntry{std::string(kBundleRoot) + name, *bytes, now});
  }
};

}  // namespace

BundleContent CollectBundle(std::string_view doctor_json,
                            const std::optional<std::string>& registered_task_xml,
                            std::int64_t now_seconds) {
  Collector c;
  c.now = now_seconds;
  c.AddText("doctor.json", doctor_json, now_seconds);

  // Paths below are built as log_dir + name, which relies on kAgentLogDir ending with a separator.
  const std::string log_dir(libs::kAgentLogDir);
  c.content.entries.push_back(
      TarEntry{std::string(kBundleRoot) + "listings/log.txt", Listing(log_dir), now_seconds});
  // A second listing of the same directory; if it fails, no log file is added, and the listing
  // entry above already holds the error.
  if (auto entries = platform::ListDirectory(log_dir)) {
    for (const auto& e : *entries) {
      const std::string path = log_dir + e.name;
      if (e.directory) continue;
      // Only ".log" and ".log.gz" names are taken, so "agent.log.gz" is unpacked and "agent.log.1"
      // is skipped.
      const bool gz = e.name.ends_with(".log.gz");
      if (!gz && !e.name.ends_with(".log")) continue;
      // A link in the log directory was not made by the agent log; it is not followed.
      if (e.link) {
        c.LeaveOut(path, "a link, not followed");
        continue;
      }
      auto bytes = platform::ReadWholeFile(path);
      if (!bytes) {
        c.LeaveOut(path, "not readable (" + bytes.error().text + ")");
        continue;
      }
      std::string name = "log/" + e.name;
      std::string text = std::move(*bytes);
      if (gz) {
        // Unpacked, so its lines can be checked like the others.
        auto unpacked = Gunzip(text, kMaxUnpackedLog);
        if (!unpacked) {
          c.LeaveOut(path, unpacked.error().text);
          continue;
        }
        text = std::move(*unpacked);
        // Drops ".gz", so "log/agent.log.gz" is stored as "log/agent.log".
        name.resize(name.size() - 3);
      }
      c.AddText(std::move(name), text, Seconds(e.modified));
    }
  }
  for (const auto& sink : submodules::kModuleSinks) {
    c.content.entries.push_back(
        TarEntry{std::string(kBundleRoot) + "listings/" + std::string(sink.module) + ".txt",
                 Listing(sink.directory), now_seconds});
  }

  c.AddFile(libs::JoinPath(libs::kDataDir, libs::kStateFileName), "data/.machine_state");
  // agent.key is never read; it is only listed so the manifest states why it is absent.
  c.LeaveOut(libs::JoinPath(libs::kDataDir, "agent.key"), "the private key, never included");
  for (const char* name : {"agent.csr", "agent.pem", "agent.ca"}) {
    c.AddPublicPem(libs::JoinPath(libs::kDataDir, name), std::string("data/") + name);
  }
  // The definition file is UTF-16 for Task Scheduler; the bundle carries it as UTF-8.
  if (auto task = platform::ReadWholeFile(libs::kTaskDefinitionPath)) {
    // DecodeUtf16 output is valid UTF-8 for any input bytes, so KeepSafeLines always sees text.
    c.AddText("program/ZorvekVeverUMLUpdater.xml", libs::DecodeUtf16(*task), now_seconds);
  } else {
    c.LeaveOut(libs::kTaskDefinitionPath, "not readable (" + task.error().text + ")");
  }
  if (registered_task_xml) {
    c.AddText("task/registered.xml", *registered_task_xml, now_seconds);
  }

  // Sizes are of the data as stored, after lines were dropped and backups unpacked.
  std::string manifest = "Support bundle of zorvekagent-doctor\n\nFiles:\n";
  for (const auto& e : c.content.entries) {
    manifest += "  " + e.name.substr(kBundleRoot.size()) + " (" + std::to_string(e.data.size()) +
                " bytes)\n";
  }
  manifest += "\nFiles left out:\n";
  for (const auto& text : c.content.left_out) manifest += "  " + text + "\n";
  manifest += "\nLines left out (they could hold a secret; their text is not in the bundle):\n";
  // Only this section prints "none"; an empty left_out list leaves its heading with nothing under
  // it.
  if (c.content.omitted_lines.empty()) manifest += "  none\n";
  for (const auto& o : c.content.omitted_lines) {
    manifest += "  " + o.file + " line " + std::to_string(o.line) + ": " + o.reason + "\n";
  }
  // Inserted last, so the manifest does not list itself, yet it still comes first in the archive,
  // as BundleContent promises.
  c.content.entries.insert(
      c.content.entries.begin(),
      TarEntry{std::string(kBundleRoot) + "MANIFEST.txt", manifest, now_seconds});
  return std::move(c.content);
}

// Each failing step's Error is passed up unchanged; on success the content is returned so the
// caller can report what was left out.
zorvek::Result<BundleContent> WriteBundle(std::string_view path, std::string_view doctor_json,
                                          const std::optional<std::string>& registered_task_xml,
                                          std::int64_t now_seconds) {
  BundleContent content = CollectBundle(doctor_json, registered_task_xml, now_seconds);
  auto tar = TarArchive(content.entries);
  if (!tar) return std::unexpected(tar.error());
  auto gz = Gzip(*tar);
  if (!gz) return std::unexpected(gz.error());
  if (auto written = platform::WriteWholeFile(path, *gz, 0600); !written) {
    return std::unexpected(written.error());
  }
  return content;
}

}  // namespace doctor
