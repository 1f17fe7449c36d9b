// Files and directories on Windows. System paths are used as they are ("C:/ProgramData/...");
// the wide-character file functions accept forward slashes.
#include <windows.h>

#include <array>
#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "platform/win32/private_access.h"
#include "platform/win32/wide.h"

namespace platform {
namespace {

using win32::ErrorText;
using win32::Own;
using win32::UniqueHandle;
using win32::WidePath;

// Builds "op path: reason" from a Windows error code taken before any later call can overwrite it.
std::unexpected<zorvek::Error> SysFail(std::string_view op, std::string_view path, DWORD err) {
  std::string text(op);
  text += " ";
  text += path;
  text += ": ";
  text += ErrorText(err);
  return std::unexpected<zorvek::Error>(zorvek::Error{std::move(text)});
}

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

bool IsDirectory(const std::wstring& path) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Files are never locked: other readers, writers and renames go on while one is open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Permission bits map to the one thing Windows keeps of them: without owner-write the
// file is read-only.
DWORD AttributesFor(unsigned mode) {
  // For example, mode 0644 gives a normal file and 0444 gives a read-only one.
  return (mode & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

// Each WriteFile call is capped at 1 GiB because its length is a DWORD. It returns false with the
// error left in GetLastError for the caller to report.
bool WriteAll(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) return false;
    // A write that makes no progress would loop forever, so it counts as a failure with a code the
    // caller can report.
    if (written == 0) {
      ::SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

// Six random bytes become twelve hex digits, e.g. "state.json" becomes
// "state.json.tmp-0a1b2c3d4e5f", in the same directory so the later rename stays on one volume.
std::wstring TemporaryBeside(const std::wstring& target) {
  std::array<std::uint8_t, 6> random{};
  (void)SecureRandom(random);
  wchar_t suffix[32];
  std::swprintf(suffix, 32, L".tmp-%02x%02x%02x%02x%02x%02x", random[0], random[1], random[2],
                random[3], random[4], random[5]);
  return target + suffix;
}

// The installer's files are opened as themselves (FILE_FLAG_OPEN_REPARSE_POINT): a link a
// user planted in its place is refused, never followed to the file of their choice.
constexpr DWORD kNoFollow = FILE_FLAG_OPEN_REPARSE_POINT;

// After an open with kNoFollow: ERROR_SUCCESS for an ordinary file.
DWORD RefuseReparsePoint(HANDLE h) {
  // A failed query returns its own error code, so the caller refuses the handle in that case too.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return ::GetLastError();
  return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? ERROR_CANT_ACCESS_FILE
                                                                     : ERROR_SUCCESS;
}

}  // namespace

std::filesystem::path NativePath(std::string_view system_path) {
  // A narrow std::filesystem::path would take the ANSI code page; build it from UTF-16.
  return std::filesystem::path(WidePath(system_path));
}

// Creates each missing ancestor in turn, from the first component that can be created, and ignores
// mode. Example "C:/a/b": start is 2, so "C:/a" and then "C:/a/b" are tried.
Status MakeDirectories(std::string_view path, unsigned /*mode*/) {
  std::wstring wide = WidePath(path);
  // The first component that can be created: after "C:/" or after "//server/share/".
  std::size_t start = 0;
  if (wide.size() >= 2 && wide[1] == L':') {
    start = 2;
  } else if (wide.size() >= 2 && IsSeparator(wide[0]) && IsSeparator(wide[1])) {
    // For "//srv/share/dir", server is 5 and share is 11, so "//srv/share" itself is never
    // created. A path with no separator after the share name creates nothing.
    std::size_t server = wide.find_first_of(L"/\\", 2);
    std::size_t share =
        server == std::wstring::npos ? server : wide.find_first_of(L"/\\", server + 1);
    start = share == std::wstring::npos ? wide.size() : share;
  }
  std::size_t pos = start;
  while (pos < wide.size()) {
    std::size_t end = wide.find_first_of(L"/\\", pos + 1);
    if (end == std::wstring::npos) end = wide.size();
    std::wstring part = wide.substr(0, end);
    pos = end;
    // A doubled separator, as in "C:/a//b", yields a part that ends in a separator; it is skipped.
    if (part.empty() || IsSeparator(part.back())) continue;
    if (IsDirectory(part)) continue;
    if (::CreateDirectoryW(part.c_str(), nullptr)) continue;
    DWORD err = ::GetLastError();
    // The error names the whole requested path, not the component that failed.
    if (IsDirectory(part)) continue;  // made meanwhile by somebody else
    return SysFail("mkdir", path, err);
  }
  return {};
}

// Reads in 64 KiB chunks. A file of exactly limit bytes passes and one byte more fails. At most
// one chunk past the limit is read before the check stops it.
Result<std::string> ReadWholeFile(std::string_view path, std::size_t limit) {
  UniqueHandle h = Own(::CreateFileW(WidePath(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | kNoFollow, nullptr));
  if (!h) return SysFail("open", path, ::GetLastError());
  if (DWORD err = RefuseReparsePoint(h.get()); err != ERROR_SUCCESS) {
    return SysFail("open", path, err);
  }
  std::string data;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
      return SysFail("read", path, ::GetLastError());
    }
    if (n == 0) break;
    data.append(buf, n);
    if (data.size() > limit) {
      return zorvek::Fail("read " + std::string(path) + ": larger than " + std::to_string(limit) +
                          " bytes");
    }
  }
  return data;
}

Status WriteWholeFile(std::string_view path, std::string_view bytes, unsigned mode) {
  // CREATE_ALWAYS truncates an existing file. FILE_READ_ATTRIBUTES is needed for the reparse-point
  // query that follows.
  UniqueHandle h =
      Own(::CreateFileW(WidePath(path).c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, kShareAll,
                        nullptr, CREATE_ALWAYS, AttributesFor(mode) | kNoFollow, nullptr));
  if (!h) return SysFail("open", path, ::GetLastError());
  if (DWORD err = RefuseReparsePoint(h.get()); err != ERROR_SUCCESS) {
    return SysFail("open", path, err);
  }
  if (!WriteAll(h.get(), bytes)) return SysFail("write", path, ::GetLastError());
  // The handle is released before closing so that a failing close is reported and the handle is
  // not closed a second time.
  HANDLE raw = h.release();
  if (!::CloseHandle(raw)) return SysFail("close", path, ::GetLastError());
  return {};
}

// Writes a temporary file beside the target and renames it over the target, so readers see either
// the old content or the new, never a partial file. The security descriptor lives until the end of
// the function, past the CreateFileW that uses it.
Status WriteFileAtomic(std::string_view path, std::string_view bytes, unsigned mode,
                       Access access) {
  std::unique_ptr<win32::PrivateSecurity> security;
  if (access == Access::kPrivate) {
    auto made = win32::MakePrivateSecurity();
    if (!made) return zorvek::Fail("create private file " + std::string(path), made.error());
    security = std::move(*made);
  }
  std::wstring target = WidePath(path);
  std::wstring tmp = TemporaryBeside(target);
  // The access list is part of the creation, so no byte is ever readable by others.
  UniqueHandle h = Own(::CreateFileW(
      tmp.c_str(), GENERIC_WRITE, 0, security ? &security->attributes : nullptr, CREATE_NEW,
      access == Access::kPrivate ? FILE_ATTRIBUTE_NORMAL : AttributesFor(mode), nullptr));
  if (!h) return SysFail("create temporary file for", path, ::GetLastError());
  // The error is read before h.reset(), because closing the handle can overwrite it. The temporary
  // file is then removed.
  auto fail = [&](std::string_view op) {
    DWORD err = ::GetLastError();
    h.reset();
    ::DeleteFileW(tmp.c_str());
    return SysFail(op, path, err);
  };
  if (!WriteAll(h.get(), bytes)) return fail("write");
  // Flushing before the rename keeps a crash from leaving the target replaced by a file whose data
  // never reached the disk.
  if (!::FlushFileBuffers(h.get())) return fail("sync");
  HANDLE raw = h.release();
  if (!::CloseHandle(raw)) {
    DWORD err = ::GetLastError();
    ::DeleteFileW(tmp.c_str());
    return SysFail("close", path, err);
  }
  // The temporary file is deleted when the rename fails, so a failure leaves only the old target
  // behind.
  if (!::MoveFileExW(tmp.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD err = ::GetLastError();
    ::DeleteFileW(tmp.c_str());
    return SysFail("rename", path, err);
  }
  return {};
}

// A failure is reported under the source path.
Status RenameOver(std::string_view from, std::string_view to) {
  if (!::MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return SysFail("rename", from, ::GetLastError());
  }
  return {};
}

Status RemoveFile(std::string_view path) {
  if (!::DeleteFileW(WidePath(path).c_str())) return SysFail("remove", path, ::GetLastError());
  return {};
}

File::~File() {
  if (handle_ != kInvalid) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// The source is left invalid, so only one of the two objects closes the handle.
File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = kInvalid;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ != kInvalid) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = kInvalid;
  }
  return *this;
}

// Returns the number of bytes written, which is fewer than asked when a write reports zero bytes.
// A failure returns an error even after part of the data was written.
Result<std::size_t> File::Write(std::string_view bytes) {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t left = bytes.size() - done;
    DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data() + done, chunk, &written, nullptr)) {
      return SysFail("write", path_, ::GetLastError());
    }
    if (written == 0) break;
    done += written;
  }
  return done;
}

Result<std::uint64_t> File::Size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &size)) {
    return SysFail("stat", path_, ::GetLastError());
  }
  return static_cast<std::uint64_t>(size.QuadPart);
}

Status File::Close() {
  // Closing twice is harmless: the second call finds kInvalid and succeeds.
  if (handle_ == kInvalid) return {};
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  // The handle is marked invalid before CloseHandle, so the destructor never closes it again, even
  // when this close fails.
  handle_ = kInvalid;
  if (!::CloseHandle(h)) return SysFail("close", path_, ::GetLastError());
  return {};
}

Result<File> OpenFile(std::string_view path, OpenMode open_mode, unsigned mode) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes every write land at the end; the size
  // (GetFileSizeEx) needs FILE_READ_ATTRIBUTES.
  DWORD access = open_mode == OpenMode::kAppend
                     ? (FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE)
                     : (GENERIC_READ | GENERIC_WRITE);
  // Append opens an existing file or creates one. Otherwise an existing file is truncated.
  DWORD disposition = open_mode == OpenMode::kAppend ? OPEN_ALWAYS : CREATE_ALWAYS;
  HANDLE h = ::CreateFileW(WidePath(path).c_str(), access, kShareAll, nullptr, disposition,
                           AttributesFor(mode) | kNoFollow, nullptr);
  if (h == INVALID_HANDLE_VALUE) return SysFail("open", path, ::GetLastError());
  // The raw handle is not yet owned by a File here, so it is closed by hand before the error is
  // returned.
  if (DWORD err = RefuseReparsePoint(h); err != ERROR_SUCCESS) {
    ::CloseHandle(h);
    return SysFail("open", path, err);
  }
  return File(reinterpret_cast<std::intptr_t>(h), std::string(path));
}

}  // namespace platform
