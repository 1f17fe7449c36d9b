// What the diagnostics tool reads about the stand-in machine: rights, environment, disk
// space, directory listings and name resolution.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/platform.h"

namespace platform {
namespace {

std::string SystemError(std::string_view op, std::string_view path, int err) {
  // Same "<operation> <path>: <error text>" shape as the file functions' errors.
  return std::string(op) + " " + std::string(path) + ": " + std::strerror(err);
}

}  // namespace

// Only the effective user id counts, not capabilities held by another user.
bool IsElevated() { return ::geteuid() == 0; }

std::optional<std::string> EnvironmentVariable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  // A variable set to the empty text gives an empty string, not nothing.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<std::uint64_t> FreeDiskBytes(std::string_view path) {
  std::filesystem::path host = NativePath(path);
  for (;;) {
    struct statvfs st {};
    if (::statvfs(host.c_str(), &st) == 0) {
      // f_bavail counts the blocks left for unprivileged users, so reserved blocks are excluded.
      return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
    }
    int err = errno;
    // Only ENOENT moves one level up, e.g. a missing "C:/ProgramData/Zorvek/new" tries
    // ".../Zorvek", then "C:/ProgramData"; the walk stops at the root or a relative path with no
    // parent, and the error names the path asked for.
    if (err != ENOENT || !host.has_parent_path() || host.parent_path() == host) {
      return zorvek::Fail(SystemError("statvfs", path, err));
    }
    host = host.parent_path();
  }
}

Result<std::vector<DirectoryEntry>> ListDirectory(std::string_view path) {
  std::filesystem::path host = NativePath(path);
  struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  // The unique_ptr closes the directory on every return.
  std::unique_ptr<DIR, DirCloser> dir(::opendir(host.c_str()));
  if (!dir) return zorvek::Fail(SystemError("open directory", path, errno));
  std::vector<DirectoryEntry> out;
  while (dirent* e = ::readdir(dir.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirectoryEntry entry;
    entry.name = name;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW describes a link itself, so a link to a directory has directory false
    // and size 0; if fstatat fails, e.g. the entry vanished meanwhile, the name is still listed
    // with default fields.
    if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.directory = S_ISDIR(st.st_mode);
      entry.link = S_ISLNK(st.st_mode);
      entry.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
      entry.modified = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) +
              std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    }
    out.push_back(std::move(entry));
  }
  // std::string compares bytes, so "B" sorts before "a".
  std::sort(out.begin(), out.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return out;
}

Result<std::vector<std::string>> ResolveHostAddresses(std::string_view host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type keeps each address from repeating per socket type; duplicates that remain are
  // dropped below, first occurrence kept.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(std::string(host).c_str(), nullptr, &hints, &found);
  // The error is the resolver's text alone, without the host name.
  if (rc != 0) return zorvek::Fail(std::string(::gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
  std::vector<std::string> out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr = nullptr;
    if (a->ai_family == AF_INET) {
      addr = &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
    } else if (a->ai_family == AF_INET6) {
      addr = &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    // Families other than IPv4 and IPv6, and addresses that fail to convert, are skipped rather
    // than failing the lookup.
    if (::inet_ntop(a->ai_family, addr, text, sizeof text) == nullptr) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  return out;
}

}  // namespace platform
