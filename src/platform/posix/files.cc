// Files and directories of the stand-in machine.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace platform {
namespace {

// Callers pass the system path, not the host one, so messages show "C:/..." texts as the header
// promises.
std::unexpected<zorvek::Error> SysFail(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += " ";
  text += path;
  text += ": ";
  text += std::strerror(err);
  return std::unexpected<zorvek::Error>(zorvek::Error{std::move(text)});
}

// Read on every NativePath call, so a change to the environment takes effect at once; an empty
// variable counts as unset, and the fixed directory is used only when HOME is also unset or empty.
std::filesystem::path DriveRoot() {
  if (const char* root = std::getenv("ZORVEK_DRIVE_C"); root != nullptr && *root != '\0') {
    return root;
  }
  // A newcomer's first run works without setting anything.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".local/share/zorvek/drive_c";
  }
  return "/var/tmp/zorvek/drive_c";
}

// Only drive C in either case is mapped: "D:/x" or a bare "C" pass through NativePath unchanged.
bool HasDriveC(std::string_view p) {
  return p.size() >= 2 && (p[0] == 'C' || p[0] == 'c') && p[1] == ':';
}

// Writes everything, retrying short writes and interrupted calls.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Makes a rename durable: the new name lives in the directory, which has to reach the disk
// too, or a power loss may bring back the old name. A file system that cannot sync a
// directory answers EINVAL; nothing more can be done there.
int SyncDirectoryOf(const std::string& native) {
  std::size_t slash = native.find_last_of('/');
  // E.g. "/a/b" gives "/a", "/f" gives "/", and "f" gives ".".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : native.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err == EINVAL ? 0 : err;
}

// Test seam of the stand-in: the process kills itself right before renaming a file into a
// name that ends with $ZORVEK_STANDIN_KILL_BEFORE_RENAME, as a power cut or a kill would
// find it there.
void KillBeforeRenameWhenAsked(const std::string& native_target) {
  const char* tail = std::getenv("ZORVEK_STANDIN_KILL_BEFORE_RENAME");
  if (tail != nullptr && *tail != '\0' && native_target.ends_with(tail)) ::raise(SIGKILL);
}

}  // namespace

std::filesystem::path NativePath(std::string_view system_path) {
  // E.g. root "/srv/c/" and "C:\ProgramData\X": the rest becomes "/ProgramData/X", the root is
  // trimmed to "/srv/c", giving "/srv/c/ProgramData/X"; "C:" alone gives "/srv/c/".
  if (!HasDriveC(system_path)) return std::filesystem::path(std::string(system_path));
  std::string rest(system_path.substr(2));
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  std::string root = DriveRoot().string();
  while (!root.empty() && root.back() == '/') root.pop_back();
  // A drive-relative text such as "C:foo" is taken from the drive root.
  if (rest.empty() || rest.front() != '/') rest.insert(rest.begin(), '/');
  return std::filesystem::path(root + rest);
}

Status MakeDirectories(std::string_view path, unsigned mode) {
  std::string native = NativePath(path).string();
  // Walk the components, creating each missing one, like mkdir -p.
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips the leading slash of an absolute path, and the last pass (pos
    // == npos) takes the whole path: "/x/y" creates "/x", then "/x/y". Each mkdir's mode is
    // reduced by the umask.
    pos = native.find('/', pos + 1);
    std::string part = native.substr(0, pos);
    if (part.empty()) continue;
    if (::mkdir(part.c_str(), mode) == 0) continue;
    int err = errno;
    struct stat st {};
    // stat follows links, so a link to a directory is accepted; an existing non-directory reports
    // ENOTDIR rather than EEXIST.
    if (::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return SysFail("mkdir", path, err);
  }
  return {};
}

Result<std::string> ReadWholeFile(std::string_view path, std::size_t limit) {
  std::string native = NativePath(path).string();
  // O_NOFOLLOW refuses a symbolic link in the file's place (ELOOP).
  int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return SysFail("open", path, errno);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return SysFail("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // Checked after each read of up to 64 KiB, so up to limit plus one buffer is held before
    // failing: limit 10 and an 11-byte file fail after the first read.
    if (data.size() > limit) {
      ::close(fd);
      return zorvek::Fail("read " + std::string(path) + ": larger than " + std::to_string(limit) +
                          " bytes");
    }
  }
  ::close(fd);
  return data;
}

Status WriteWholeFile(std::string_view path, std::string_view bytes, unsigned mode) {
  std::string native = NativePath(path).string();
  // A symbolic link planted in the file's place is refused (ELOOP), never followed.
  int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return SysFail("open", path, errno);
  if (!WriteAll(fd, bytes)) {
    int err = errno;
    ::close(fd);
    return SysFail("write", path, err);
  }
  if (::close(fd) != 0) return SysFail("close", path, errno);
  return {};
}

Status WriteFileAtomic(std::string_view path, std::string_view bytes, unsigned mode,
                       Access access) {
  std::string native = NativePath(path).string();
  // mkstemp replaces the six X's in place, so `tmp` holds the real name; being beside the target
  // keeps the rename within one file system.
  std::string tmp = native + ".tmp-XXXXXX";
  // mkstemp creates the file 0600, so a private file is never readable by others.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return SysFail("create temporary file for", path, errno);
  auto fail = [&](std::string_view op) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return SysFail(op, path, err);
  };
  if (access == Access::kOrdinary) {
    // The umask can only be read by setting it, so it is set and restored; the file then gets what
    // open would give it, e.g. mode 0666 with umask 027 becomes 0640. A private file keeps
    // mkstemp's 0600 and ignores `mode`.
    mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd, mode & ~mask) != 0) return fail("chmod");
  }
  if (!WriteAll(fd, bytes)) return fail("write");
  // Syncing before the rename keeps a power loss from leaving the name on a file whose data never
  // reached the disk.
  if (::fsync(fd) != 0) return fail("sync");
  // Not through `fail`: the descriptor is already released here and must not be closed a second
  // time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return SysFail("close", path, err);
  }
  // Killed here, the temporary file stays behind and the target keeps its old content.
  KillBeforeRenameWhenAsked(native);
  if (::rename(tmp.c_str(), native.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return SysFail("rename", path, err);
  }
  // A failure here is reported although the new content is already in place.
  if (int err = SyncDirectoryOf(native); err != 0) return SysFail("sync directory of", path, err);
  return {};
}

Status RenameOver(std::string_view from, std::string_view to) {
  std::string target = NativePath(to).string();
  KillBeforeRenameWhenAsked(target);
  // A rename failure names `from`; a directory sync failure names `to`.
  if (::rename(NativePath(from).c_str(), target.c_str()) != 0) {
    return SysFail("rename", from, errno);
  }
  if (int err = SyncDirectoryOf(target); err != 0) return SysFail("sync directory of", to, err);
  return {};
}

Status RemoveFile(std::string_view path) {
  if (::unlink(NativePath(path).c_str()) != 0) return SysFail("remove", path, errno);
  return {};
}

File::~File() {
  // Errors of close are lost here; call Close to see them.
  if (handle_ != kInvalid) ::close(static_cast<int>(handle_));
}

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = kInvalid;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The handle being replaced is closed first, its error ignored.
    if (handle_ != kInvalid) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = kInvalid;
  }
  return *this;
}

Result<std::size_t> File::Write(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(static_cast<int>(handle_), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysFail("write", path_, errno);
    }
    // A write accepting nothing ends the loop and returns the short count; an error after a
    // partial write returns only the error.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<std::uint64_t> File::Size() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return SysFail("stat", path_, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

Status File::Close() {
  if (handle_ == kInvalid) return {};
  int fd = static_cast<int>(handle_);
  // Marked invalid before closing, so a failed close is not repeated by the destructor.
  handle_ = kInvalid;
  if (::close(fd) != 0) return SysFail("close", path_, errno);
  return {};
}

Result<File> OpenFile(std::string_view path, OpenMode open_mode, unsigned mode) {
  // The file is always created when missing and never followed through a link; kTruncate opens it
  // read-write.
  int flags = O_CLOEXEC | O_CREAT | O_NOFOLLOW;
  flags |= open_mode == OpenMode::kAppend ? (O_WRONLY | O_APPEND) : (O_RDWR | O_TRUNC);
  int fd = ::open(NativePath(path).c_str(), flags, mode);
  if (fd < 0) return SysFail("open", path, errno);
  // The system path is kept for error messages.
  return File(fd, std::string(path));
}

}  // namespace platform
