// Identity of the stand-in machine: its registry's MachineGuid and its host name.
//
// The stand-in registry lives on the stand-in drive, one directory per key and one file per
// value: C:/Windows/zorvek-standin/registry/HKLM/SOFTWARE/Microsoft/Cryptography/MachineGuid.
// A value file holds its type name ("REG_SZ", "REG_EXPAND_SZ", "REG_DWORD", ...) on the first
// line, then a line feed, then the data bytes exactly as stored. A machine without a stand-in
// registry at all answers with the host's own identity, /etc/machine-id written as a GUID, so
// a first run needs no seeding.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/platform.h"

namespace platform {
namespace {

constexpr std::string_view kRegistryRoot = "C:/Windows/zorvek-standin/registry";
constexpr std::string_view kCryptographyKey = "HKLM/SOFTWARE/Microsoft/Cryptography";
constexpr std::string_view kHostMachineId = "/etc/machine-id";

// The registry's own texts for the failures a lookup can meet.
constexpr std::string_view kFileNotFound = "The system cannot find the file specified.";
constexpr std::string_view kAccessDenied = "Access is denied.";
constexpr std::string_view kUnsupportedType = "Data of this type is not supported.";
constexpr std::string_view kRegistryCorrupt = "The configuration registry database is corrupt.";

std::unexpected<zorvek::Error> RegistryFail(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return zorvek::Fail(std::string(kFileNotFound));
    case EACCES:
    case EPERM:
      return zorvek::Fail(std::string(kAccessDenied));
    default:
      return zorvek::Fail(std::strerror(err));
  }
}

bool IsDirectory(const std::filesystem::path& p, int& err) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    err = errno;
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    err = ENOTDIR;
    return false;
  }
  return true;
}

Result<std::string> ReadBytes(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return RegistryFail(errno);
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return RegistryFail(err == EISDIR ? ENOENT : err);
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// /etc/machine-id is 32 hexadecimal digits; Windows writes the same 128 bits as 8-4-4-4-12.
Result<std::string> HostMachineGuid() {
  std::ifstream in{std::string(kHostMachineId)};
  if (!in) return zorvek::Fail(std::string(kFileNotFound));
  std::string id;
  std::getline(in, id);
  if (id.size() != 32 || id.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return zorvek::Fail(std::string(kRegistryCorrupt));
  }
  for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) +
         "-" + id.substr(20);
}

}  // namespace

Result<std::string> MachineGuid() {
  std::filesystem::path root = NativePath(kRegistryRoot);
  int err = 0;
  if (!IsDirectory(root, err)) {
    if (err == ENOENT) return HostMachineGuid();
    return RegistryFail(err);
  }
  std::filesystem::path key =
      NativePath(std::string(kRegistryRoot) + "/" + std::string(kCryptographyKey));
  if (!IsDirectory(key, err)) return RegistryFail(err);
  auto bytes = ReadBytes(key / "MachineGuid");
  if (!bytes) return std::unexpected(bytes.error());
  std::size_t eol = bytes->find('\n');
  std::string type = bytes->substr(0, eol);
  if (!type.empty() && type.back() == '\r') type.pop_back();
  // REG_EXPAND_SZ is taken as stored, without expanding anything.
  if (type != "REG_SZ" && type != "REG_EXPAND_SZ")
    return zorvek::Fail(std::string(kUnsupportedType));
  std::string value = eol == std::string::npos ? std::string() : bytes->substr(eol + 1);
  // A registry string ends at its first NUL.
  if (auto nul = value.find('\0'); nul != std::string::npos) value.resize(nul);
  return value;
}

Result<std::string> PhysicalDnsHostname() {
  // HOST_NAME_MAX is 64 on Linux; a larger buffer costs nothing and survives a longer limit.
  std::string name(256, '\0');
  for (;;) {
    if (::gethostname(name.data(), name.size()) == 0) {
      if (name.find('\0') != std::string::npos) break;
    } else if (errno != ENAMETOOLONG) {
      return zorvek::Fail(std::strerror(errno));
    }
    name.assign(name.size() * 2, '\0');
  }
  name.resize(name.find('\0'));
  // The physical DNS host name is the first label; the DNS domain is a separate fact.
  if (auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  return name;
}

}  // namespace platform
