// The machine-wide lock of the stand-in: flock on a file of the stand-in machine.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace platform {
namespace {

// Builds "op path: reason" from an errno value. Callers pass a saved copy because the close() in
// between can overwrite errno.
std::unexpected<zorvek::Error> LockFail(std::string_view op, std::string_view path, int err) {
  return zorvek::Fail(std::string(op) + " " + std::string(path) + ": " + std::strerror(err));
}

}  // namespace

MachineLock::~MachineLock() {
  if (handle_ != kInvalid) ::close(static_cast<int>(handle_));  // releases the flock
}

// Moving hands the descriptor over and leaves the source invalid, so only one destructor closes it
// and releases the flock.
MachineLock::MachineLock(MachineLock&& other) noexcept : handle_(other.handle_) {
  other.handle_ = kInvalid;
}

MachineLock& MachineLock::operator=(MachineLock&& other) noexcept {
  if (this != &other) {
    // Assigning over a lock that is held releases that lock first.
    if (handle_ != kInvalid) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = kInvalid;
  }
  return *this;
}

// Returns an empty optional when another process already holds the lock, and an error for any
// other failure. For lock_dir "/var/lock" and name "agent", the file is "/var/lock/agent.lock".
Result<std::optional<MachineLock>> TryLockMachine(std::string_view name, std::string_view lock_dir) {
  std::string path(lock_dir);
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  path += ".lock";
  // Not through a link that somebody planted, and never inherited by a child.
  int fd = ::open(NativePath(path).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                  0600);
  if (fd < 0) return LockFail("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return LockFail("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return zorvek::Fail("lock " + path + ": not a regular file");
  }
  // LOCK_NB makes a lock that is already held fail at once with EWOULDBLOCK instead of waiting for
  // it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<MachineLock>();
    return LockFail("lock", path, err);
  }
  // The lock takes over fd here; every earlier exit closes it first.
  return std::optional<MachineLock>(MachineLock(fd));
}

}  // namespace platform
