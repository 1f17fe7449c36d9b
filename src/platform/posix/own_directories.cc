// The installer's own directories on the stand-in machine: walked one component at a time
// from an open parent, so no symbolic link is followed and nothing can be swapped in between
// the check and the use.
#include "platform/own_directories.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform {
namespace {

using own_directories::ComponentsBelow;
using own_directories::Refuse;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::unexpected<zorvek::Error> SysFail(std::string_view op, std::string_view path, int err) {
  return zorvek::Fail(std::string(op) + " " + std::string(path) + ": " + std::strerror(err));
}

}  // namespace

Status MakeOwnDirectories(std::string_view base, std::string_view path) {
  auto parts = ComponentsBelow(base, path);
  if (!parts || parts->empty()) {
    return zorvek::Fail("mkdir " + std::string(path) + ": not below " + std::string(base));
  }
  if (auto made = MakeDirectories(base, 0777); !made) return made;

  Fd dir;
  dir.fd = ::open(NativePath(base).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd < 0) return SysFail("open", base, errno);

  std::string shown(base);
  while (!shown.empty() && (shown.back() == '/' || shown.back() == '\\')) shown.pop_back();
  const uid_t self = ::geteuid();
  for (const std::string& name : *parts) {
    shown += "/" + name;
    bool created = ::mkdirat(dir.fd, name.c_str(), 0755) == 0;
    if (!created && errno != EEXIST) return SysFail("mkdir", shown, errno);

    Fd next;
    next.fd = ::openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next.fd < 0) {
      int err = errno;
      struct stat st {};
      if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return Refuse(shown, "it is a symbolic link");
        if (!S_ISDIR(st.st_mode)) return Refuse(shown, "it is not a directory");
      }
      return SysFail("open", shown, err);
    }
    struct stat st {};
    if (::fstat(next.fd, &st) != 0) return SysFail("stat", shown, errno);
    // Only the system (root) or the installer's own account may own what it trusts: another
    // user's directory, and whatever that user left inside, stays theirs.
    if (st.st_uid != 0 && st.st_uid != self) {
      return Refuse(shown, "it is owned by another user (uid " + std::to_string(st.st_uid) + ")");
    }
    // Ours, but writable by others (left so by an earlier version): only we may write.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
        ::fchmod(next.fd, (st.st_mode & 07777) & ~(S_IWGRP | S_IWOTH)) != 0) {
      return SysFail("chmod", shown, errno);
    }
    std::swap(dir.fd, next.fd);
  }
  return {};
}

}  // namespace platform
