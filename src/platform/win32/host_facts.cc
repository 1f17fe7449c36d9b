// What the diagnostics tool reads about the machine: rights, environment, disk space,
// directory listings and name resolution.

// <windows.h> comes before the other system headers.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>
// clang-format on

#include <algorithm>
#include <mutex>

#include "platform/platform.h"
#include "platform/win32/wide.h"

namespace platform {
namespace {

using win32::ErrorText;
using win32::Narrow;
using win32::Own;
using win32::UniqueHandle;
using win32::Widen;
using win32::WidePath;

std::unexpected<zorvek::Error> SysFail(std::string_view op, std::string_view path, DWORD err) {
  return zorvek::Fail(std::string(op) + " " + std::string(path) + ": " + ErrorText(err));
}

// For example, ticks of 116444736000000000 is exactly 11644473600 s and maps to the Unix epoch.
// Earlier times come out before the epoch.
std::chrono::system_clock::time_point FromFileTime(const FILETIME& ft) {
  // 100 ns ticks since 1601-01-01; the Unix epoch is 11644473600 s later.
  ULONGLONG ticks = (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  auto since_1601 =
      std::chrono::duration<long long, std::ratio<1, 10000000>>(static_cast<long long>(ticks));
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          since_1601 - std::chrono::seconds(11644473600LL)));
}

}  // namespace

// Any failure to open or query the token answers false, so the caller treats the process as not
// elevated.
bool IsElevated() {
  HANDLE token_handle = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token_handle)) return false;
  UniqueHandle token = Own(token_handle);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) {
    return false;
  }
  return elevation.TokenIsElevated != 0;
}

// Returns nullopt only when the variable does not exist. A zero answer with any other error gives
// an empty string.
std::optional<std::string> EnvironmentVariable(std::string_view name) {
  std::wstring wname = Widen(name);
  ::SetLastError(ERROR_SUCCESS);
  // With no buffer, the call returns the size needed including the terminating null. For "ab" it
  // returns 3.
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  // When it fills the buffer, the second call returns the length without the null, 2 for "ab", so
  // the resize drops the null.
  n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return Narrow(value);
}

// Walks up from a path that does not exist yet until a parent exists. For "C:/data/new/", the
// trailing slash is stripped and "C:/data/" is tried next. It stops with an error on any other
// failure or when no separator is left.
Result<std::uint64_t> FreeDiskBytes(std::string_view path) {
  std::wstring wide = WidePath(path);
  for (;;) {
    ULARGE_INTEGER free_to_caller{};
    if (::GetDiskFreeSpaceExW(wide.c_str(), &free_to_caller, nullptr, nullptr)) {
      return static_cast<std::uint64_t>(free_to_caller.QuadPart);
    }
    DWORD err = ::GetLastError();
    // A directory that does not exist yet: ask for the volume of its parent.
    while (!wide.empty() && (wide.back() == L'/' || wide.back() == L'\\')) wide.pop_back();
    auto cut = wide.find_last_of(L"/\\");
    if ((err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) || cut == std::wstring::npos) {
      return SysFail("GetDiskFreeSpaceEx", path, err);
    }
    // The separator is kept so that a drive root stays "C:/" and not "C:".
    wide.resize(cut + 1);
  }
}

Result<std::vector<DirectoryEntry>> ListDirectory(std::string_view path) {
  std::wstring pattern = WidePath(path);
  if (!pattern.empty() && pattern.back() != L'/' && pattern.back() != L'\\') pattern += L'/';
  pattern += L'*';
  WIN32_FIND_DATAW data{};
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return SysFail("open directory", path, ::GetLastError());
  struct FindCloser {
    void operator()(HANDLE h) const { ::FindClose(h); }
  };
  std::unique_ptr<void, FindCloser> owned(find);
  std::vector<DirectoryEntry> out;
  do {
    std::string name = Narrow(data.cFileName);
    // In a do-while, continue jumps to the condition, so FindNextFileW still advances past "." and
    // "..".
    if (name == "." || name == "..") continue;
    DirectoryEntry entry;
    entry.name = std::move(name);
    // A reparse point (link, junction) is listed as what it is, never followed.
    const bool reparse = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    entry.directory = !reparse && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entry.link = reparse;
    // Directories and links keep the default size; only regular files report one.
    if (!entry.directory && !reparse) {
      entry.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    }
    entry.modified = FromFileTime(data.ftLastWriteTime);
    out.push_back(std::move(entry));
  } while (::FindNextFileW(find, &data));
  // Sorted by byte order of the UTF-8 names, so the order does not depend on the file system's
  // enumeration.
  std::sort(out.begin(), out.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return out;
}

// Returns the distinct IPv4 and IPv6 addresses of host as text, in resolver order, with the first
// occurrence of each kept. An empty result is possible when no entry converts.
Result<std::vector<std::string>> ResolveHostAddresses(std::string_view host) {
  static std::once_flag once;
  static int startup = 0;
  std::call_once(once, [] {
    WSADATA data{};
    // Winsock is started once per process. The result is kept, so a failed start makes every later
    // call fail the same way without retrying.
    startup = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (startup != 0) return zorvek::Fail("WSAStartup: " + ErrorText(static_cast<DWORD>(startup)));
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for stream sockets only keeps the resolver from listing each address once per socket
  // type.
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* found = nullptr;
  std::wstring whost = Widen(host);
  int rc = ::GetAddrInfoW(whost.c_str(), nullptr, &hints, &found);
  if (rc != 0) return zorvek::Fail(ErrorText(static_cast<DWORD>(rc)));
  std::unique_ptr<ADDRINFOW, decltype(&::FreeAddrInfoW)> owned(found, ::FreeAddrInfoW);
  std::vector<std::string> out;
  for (ADDRINFOW* a = found; a != nullptr; a = a->ai_next) {
    // Other families are skipped, and so is any address that fails to convert, instead of failing
    // the whole lookup.
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    wchar_t text[INET6_ADDRSTRLEN + 16] = {};
    // len counts characters, not bytes, as the wide conversion expects.
    DWORD len = sizeof text / sizeof text[0];
    if (::WSAAddressToStringW(a->ai_addr, static_cast<DWORD>(a->ai_addrlen), nullptr, text, &len) !=
        0) {
      continue;
    }
    std::string address = Narrow(text);
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  return out;
}

}  // namespace platform
