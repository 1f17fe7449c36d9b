#include "libs/rotating_file.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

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
  std::string name;  // file name in the log directory
  system_clock::time_point time;
};

// The backups of this log file in its directory, newest first. Only plain files whose names
// are exactly the log's name with a time stamp, optionally followed by ".gz", qualify.
std::vector<Backup> ListBackups(const PathParts& parts) {
  std::vector<Backup> backups;
  std::error_code ec;
  fs::path dir = platform::NativePath(parts.dir.empty() ? "." : parts.dir);
  std::string head = parts.prefix + "-";
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    std::string name = it->path().filename().string();
    if (!name.starts_with(head)) continue;
    for (std::string tail : {parts.ext, parts.ext + ".gz"}) {
      if (name.size() < head.size() + tail.size() || !name.ends_with(tail)) continue;
      std::string_view stamp(name);
      stamp = stamp.substr(head.size(), name.size() - head.size() - tail.size());
      if (auto time = ParseTimestamp(stamp)) {
        backups.push_back({name, *time});
        break;
      }
    }
  }
  std::stable_sort(backups.begin(), backups.end(),
                   [](const Backup& a, const Backup& b) { return a.time > b.time; });
  return backups;
}

struct Deflater {
  z_stream stream{};
  bool ready = false;
  ~Deflater() {
    if (ready) deflateEnd(&stream);
  }
};

// Compresses `src` into `dst` (gzip, default level) with src's permissions, then deletes
// src. On failure the partial dst is deleted and src kept.
zorvek::Status CompressFile(const std::string& src, const std::string& dst) {
  std::error_code ec;
  fs::perms perms = fs::status(platform::NativePath(src), ec).permissions();
  if (ec) return zorvek::Fail(FsError("stat", src, ec));
  std::ifstream in(platform::NativePath(src), std::ios::binary);
  if (!in) return zorvek::Fail("open " + src);
  auto out = platform::OpenFile(dst, platform::OpenMode::kTruncate, kDefaultFileMode);
  if (!out) return std::unexpected(out.error());

  auto fail = [&](std::string text) -> zorvek::Status {
    (void)out->Close();
    (void)platform::RemoveFile(dst);
    return zorvek::Fail(std::move(text));
  };
  fs::permissions(platform::NativePath(dst), perms, fs::perm_options::replace, ec);
  if (ec) return fail(FsError("chmod", dst, ec));

  Deflater z;
  if (deflateInit2(&z.stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return fail("deflateInit2 failed");
  }
  z.ready = true;
  std::vector<char> inbuf(64 * 1024), outbuf(64 * 1024);
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    in.read(inbuf.data(), static_cast<std::streamsize>(inbuf.size()));
    if (in.bad()) return fail("read " + src);
    z.stream.next_in = reinterpret_cast<Bytef*>(inbuf.data());
    z.stream.avail_in = static_cast<uInt>(in.gcount());
    flush = in.eof() ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.stream.next_out = reinterpret_cast<Bytef*>(outbuf.data());
      z.stream.avail_out = static_cast<uInt>(outbuf.size());
      if (deflate(&z.stream, flush) == Z_STREAM_ERROR) return fail("deflate failed");
      std::size_t have = outbuf.size() - z.stream.avail_out;
      auto written = out->Write(std::string_view(outbuf.data(), have));
      if (!written) return fail(written.error().text);
      if (*written != have) return fail("write " + dst + ": short write");
    } while (z.stream.avail_out == 0);
  }
  if (auto closed = out->Close(); !closed) return fail(closed.error().text);
  in.close();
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
  std::vector<Backup> backups = ListBackups(parts);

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
  prune_requested_ = true;
  if (!pruner_.joinable()) pruner_ = std::thread([this] { PruneLoop(); });
  prune_cv_.notify_all();
}

void RotatingFile::PruneLoop() {
  std::unique_lock lock(prune_mu_);
  for (;;) {
    prune_cv_.wait(lock, [this] { return prune_requested_ || stopping_; });
    if (stopping_) break;
    prune_requested_ = false;
    pruning_ = true;
    lock.unlock();
    PruneBackups(options_);
    lock.lock();
    pruning_ = false;
    prune_cv_.notify_all();
  }
  prune_requested_ = false;
  prune_cv_.notify_all();
}

void RotatingFile::WaitForPruning() {
  std::unique_lock lock(prune_mu_);
  prune_cv_.wait(lock, [this] { return (!prune_requested_ || stopping_) && !pruning_; });
}

}  // namespace libs
