#include "libs/rotating_file.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <type_traits>
#include <vector>

#include "libs/temporary_names.h"

namespace libs {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

constexpr unsigned kDefaultFileMode = 0666;  // narrowed by the process's defaults
constexpr unsigned kDefaultDirMode = 0777;
constexpr std::size_t kTimestampLength = 23;  // 2023-06-27T09-13-13.123

struct PathParts {
  std::string dir;     // without the trailing slash; empty for a bare name
  std::string prefix;  // file name without its last extension
  std::string ext;     // last extension with its dot, or empty
};

PathParts SplitPath(std::string_view path) {
  PathParts parts;
  std::size_t slash = path.find_last_of("/\\");
  std::string_view name = path;
  if (slash != std::string_view::npos) {
    parts.dir = std::string(path.substr(0, slash));
    name = path.substr(slash + 1);
  }
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) {
    parts.prefix = std::string(name);
  } else {
    parts.prefix = std::string(name.substr(0, dot));
    parts.ext = std::string(name.substr(dot));
  }
  return parts;
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return dir + "/" + std::string(name);
}

std::string Timestamp(system_clock::time_point when) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(when);
  auto day = floor<days>(ms);
  year_month_day ymd(day);
  hh_mm_ss hms(ms - day);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d-%02d-%02d.%03d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()),
                static_cast<int>(hms.subseconds().count()));
  return buf;
}

// The rotation time of a backup name's time stamp; nothing unless it is exactly the form
// Timestamp writes and names a real instant.
std::optional<system_clock::time_point> ParseTimestamp(std::string_view text) {
  using namespace std::chrono;
  if (text.size() != kTimestampLength) return std::nullopt;
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  year_month_day ymd{year{num(0, 4)}, month{static_cast<unsigned>(num(5, 2))},
                     day{static_cast<unsigned>(num(8, 2))}};
  int h = num(11, 2), m = num(14, 2), s = num(17, 2);
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  return sys_days(ymd) + hours{h} + minutes{m} + seconds{s} + milliseconds{num(20, 3)};
}

std::string FsError(std::string_view op, std::string_view path, const std::error_code& ec) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += ec.message();
  return text;
}

struct Backup {
  std::string name;  // file name in the log directory (UTF-8: the log's name and a time stamp)
  system_clock::time_point time;
};

// The stamp between `head` and `tail` of a native name, when the name is exactly that and
// the stamp is plain ASCII.
std::optional<std::string> StampBetween(const NativeName& name, const NativeName& head,
                                        const NativeName& tail) {
  if (name.size() < head.size() + tail.size() || !name.starts_with(head) ||
      !name.ends_with(tail)) {
    return std::nullopt;
  }
  std::string stamp;
  for (std::size_t i = head.size(); i < name.size() - tail.size(); ++i) {
    auto code = static_cast<std::make_unsigned_t<NativeName::value_type>>(name[i]);
    if (code == 0 || code > 0x7f) return std::nullopt;
    stamp += static_cast<char>(code);
  }
  return stamp;
}

struct Listing {
  std::vector<Backup> backups;  // newest first
  std::vector<fs::path> leftovers;  // temporary files of an interrupted compression
};

// The backups of this log file in its directory, newest first. Only plain files whose names
// are exactly the log's name with a time stamp, optionally followed by ".gz", qualify. Names
// are compared as the file system gives them, so no other file's name (other programs' logs,
// anything a user created there) has to be converted, and none can stop the listing.
Listing ListBackups(const PathParts& parts) {
  Listing listing;
  std::error_code ec;
  fs::path dir = platform::NativePath(parts.dir.empty() ? "." : parts.dir);
  const std::string head_text = parts.prefix + "-";
  const NativeName head = ToNativeName(head_text);
  const std::string gz_ext = parts.ext + ".gz";
  const NativeName tails[] = {ToNativeName(parts.ext.empty() ? "" : parts.ext), ToNativeName(gz_ext)};
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!fs::is_regular_file(it->symlink_status(type_ec))) continue;
    const NativeName name = it->path().filename().native();
    if (auto target = TemporaryTarget(name)) {
      auto stamp = StampBetween(*target, head, tails[1]);
      if (stamp && ParseTimestamp(*stamp)) listing.leftovers.push_back(it->path());
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      auto stamp = StampBetween(name, head, tails[i]);
      if (!stamp) continue;
      if (auto time = ParseTimestamp(*stamp)) {
        listing.backups.push_back({head_text + *stamp + (i == 0 ? parts.ext : gz_ext), *time});
        break;
      }
    }
  }
  std::stable_sort(listing.backups.begin(), listing.backups.end(),
                   [](const Backup& a, const Backup& b) { return a.time > b.time; });
  return listing;
}

struct Deflater {
  z_stream stream{};
  bool ready = false;
  ~Deflater() {
    if (ready) deflateEnd(&stream);
  }
};

// Compresses `src` into `dst` (gzip, default level) with src's permissions, then deletes
// src. The compressed bytes go through a temporary file and one rename, so `dst` never
// exists half-written; on failure src is kept. A backup is at most the log's size limit, and
// its compressed form far less, so it is built in memory.
zorvek::Status CompressFile(const std::string& src, const std::string& dst) {
  std::error_code ec;
  fs::perms perms = fs::status(platform::NativePath(src), ec).permissions();
  if (ec) return zorvek::Fail(FsError("stat", src, ec));
  std::ifstream in(platform::NativePath(src), std::ios::binary);
  if (!in) return zorvek::Fail("open " + src);

  Deflater z;
  if (deflateInit2(&z.stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return zorvek::Fail("deflateInit2 failed");
  }
  z.ready = true;
  std::string compressed;
  std::vector<char> inbuf(64 * 1024), outbuf(64 * 1024);
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    in.read(inbuf.data(), static_cast<std::streamsize>(inbuf.size()));
    if (in.bad()) return zorvek::Fail("read " + src);
    z.stream.next_in = reinterpret_cast<Bytef*>(inbuf.data());
    z.stream.avail_in = static_cast<uInt>(in.gcount());
    flush = in.eof() ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.stream.next_out = reinterpret_cast<Bytef*>(outbuf.data());
      z.stream.avail_out = static_cast<uInt>(outbuf.size());
      if (deflate(&z.stream, flush) == Z_STREAM_ERROR) return zorvek::Fail("deflate failed");
      compressed.append(outbuf.data(), outbuf.size() - z.stream.avail_out);
    } while (z.stream.avail_out == 0);
  }
  in.close();
  if (auto written = platform::WriteFileAtomic(dst, compressed, kDefaultFileMode); !written) {
    return written;
  }
  fs::permissions(platform::NativePath(dst), perms, fs::perm_options::replace, ec);
  return platform::RemoveFile(src);
}

}  // namespace

std::string BackupName(std::string_view path, system_clock::time_point when) {
  PathParts parts = SplitPath(path);
  return JoinPath(parts.dir, parts.prefix + "-" + Timestamp(when) + parts.ext);
}

void PruneBackups(const RotatingFileOptions& options) {
  if (options.max_backups <= 0 && options.max_age.count() <= 0 && !options.compress) return;
  PathParts parts = SplitPath(options.path);
  Listing listing = ListBackups(parts);
  // A compression that was cut off (the process killed) left its temporary file.
  for (const fs::path& leftover : listing.leftovers) {
    std::error_code ec;
    fs::remove(leftover, ec);
  }
  std::vector<Backup>& backups = listing.backups;

  std::vector<Backup> remove, keep;
  if (options.max_backups > 0) {
    // A backup and its compressed form count as one.
    std::vector<std::string> seen;
    for (auto& backup : backups) {
      std::string_view base = backup.name;
      if (base.ends_with(".gz") && !parts.ext.ends_with(".gz")) base.remove_suffix(3);
      if (std::find(seen.begin(), seen.end(), base) == seen.end()) seen.emplace_back(base);
      (seen.size() > static_cast<std::size_t>(options.max_backups) ? remove : keep)
          .push_back(std::move(backup));
    }
  } else {
    keep = std::move(backups);
  }
  std::vector<Backup> remaining;
  if (options.max_age.count() > 0) {
    auto cutoff = options.clock() - options.max_age;
    for (auto& backup : keep) {
      (backup.time < cutoff ? remove : remaining).push_back(std::move(backup));
    }
  } else {
    remaining = std::move(keep);
  }

  for (const auto& backup : remove) {
    std::error_code ec;
    fs::remove(platform::NativePath(JoinPath(parts.dir, backup.name)), ec);
  }
  if (!options.compress) return;
  for (const auto& backup : remaining) {
    if (backup.name.ends_with(".gz")) continue;
    std::string src = JoinPath(parts.dir, backup.name);
    // A failure is left for the next run.
    (void)CompressFile(src, src + ".gz");
  }
}

RotatingFile::RotatingFile(RotatingFileOptions options) : options_(std::move(options)) {}

RotatingFile::~RotatingFile() {
  {
    std::lock_guard lock(prune_mu_);
    stopping_ = true;
  }
  prune_cv_.notify_all();
  if (pruner_.joinable()) pruner_.join();
}

zorvek::Result<std::size_t> RotatingFile::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (line.size() > options_.max_size) {
    char text[128];
    std::snprintf(text, sizeof text, "write length %zu exceeds maximum file size %llu", line.size(),
                  static_cast<unsigned long long>(options_.max_size));
    return zorvek::Fail(text);
  }
  if (!file_.IsOpen()) {
    if (auto opened = OpenExistingOrNew(line.size()); !opened) {
      return std::unexpected(opened.error());
    }
  }
  if (size_ + line.size() > options_.max_size) {
    if (auto rotated = Rotate(); !rotated) return std::unexpected(rotated.error());
  }
  auto written = file_.Write(line);
  if (written) size_ += *written;
  return written;
}

zorvek::Status RotatingFile::OpenExistingOrNew(std::size_t line_size) {
  RequestPruning();
  std::error_code ec;
  fs::path native = platform::NativePath(options_.path);
  fs::file_status st = fs::status(native, ec);
  if (st.type() == fs::file_type::not_found) return OpenNew();
  if (ec) return zorvek::Fail("error getting log file info: " + FsError("stat", options_.path, ec));
  // Anything but a plain file is not ours to rename; opening it reports the problem.
  if (!fs::is_regular_file(st)) return OpenNew();
  std::uint64_t size = fs::file_size(native, ec);
  if (ec) return zorvek::Fail("error getting log file info: " + FsError("stat", options_.path, ec));
  // The first line of a run rotates when it would fill the file; later lines only when they
  // would overfill it.
  if (size + line_size >= options_.max_size) return Rotate();
  auto file = platform::OpenFile(options_.path, platform::OpenMode::kAppend, kDefaultFileMode);
  // A file we cannot append to is moved aside rather than blocking the log.
  if (!file) return OpenNew();
  file_ = std::move(*file);
  size_ = size;
  return {};
}

zorvek::Status RotatingFile::OpenNew() {
  PathParts parts = SplitPath(options_.path);
  if (!parts.dir.empty()) {
    if (auto made = platform::MakeDirectories(parts.dir, kDefaultDirMode); !made) {
      return zorvek::Fail("can't make directories for new logfile: " + made.error().text);
    }
  }
  std::error_code ec;
  fs::path native = platform::NativePath(options_.path);
  fs::file_status st = fs::status(native, ec);
  std::optional<fs::perms> old_perms;
  if (!ec && fs::is_regular_file(st)) {
    old_perms = st.permissions();
    std::string backup = BackupName(options_.path, options_.clock());
    if (auto moved = platform::RenameOver(options_.path, backup); !moved) {
      return zorvek::Fail("can't rename log file: " + moved.error().text);
    }
  }
  auto file = platform::OpenFile(options_.path, platform::OpenMode::kAppend, kDefaultFileMode);
  if (!file) return zorvek::Fail("can't open new logfile: " + file.error().text);
  if (old_perms) fs::permissions(native, *old_perms, fs::perm_options::replace, ec);
  file_ = std::move(*file);
  size_ = 0;
  return {};
}

zorvek::Status RotatingFile::Rotate() {
  if (auto closed = file_.Close(); !closed) return closed;
  if (auto opened = OpenNew(); !opened) return opened;
  RequestPruning();
  return {};
}

void RotatingFile::RequestPruning() {
  std::lock_guard lock(prune_mu_);
  if (!pruner_.joinable()) {
    try {
      pruner_ = std::thread([this] { PruneLoop(); });
    } catch (...) {
      // No thread to be had now: pruning waits for the next request, the line is written.
      return;
    }
  }
  prune_requested_ = true;
  prune_cv_.notify_all();
}

void RotatingFile::PruneLoop() noexcept {
  // A background thread must never end the process: every failure of a run (a file name the
  // library cannot convert, memory, a clock that throws) is left for the next run.
  try {
    std::unique_lock lock(prune_mu_);
    for (;;) {
      prune_cv_.wait(lock, [this] { return prune_requested_ || stopping_; });
      if (stopping_) break;
      prune_requested_ = false;
      pruning_ = true;
      lock.unlock();
      try {
        PruneBackups(options_);
      } catch (...) {
      }
      lock.lock();
      pruning_ = false;
      prune_cv_.notify_all();
    }
    prune_requested_ = false;
    prune_cv_.notify_all();
  } catch (...) {
    // Only taking the lock can fail here; the thread ends, the process goes on.
  }
}

void RotatingFile::WaitForPruning() {
  std::unique_lock lock(prune_mu_);
  prune_cv_.wait(lock, [this] { return (!prune_requested_ || stopping_) && !pruning_; });
}

bool RotatingFile::WaitForPruningFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(prune_mu_);
  return prune_cv_.wait_for(lock, limit,
                            [this] { return (!prune_requested_ || stopping_) && !pruning_; });
}

}  // namespace libs
