// Helpers shared by the Windows implementation: UTF-8 <-> UTF-16 at the edge of every
// system call, the text of a system error code, and an owning HANDLE.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>

namespace platform::win32 {

// UTF-8 to UTF-16. Invalid sequences become U+FFFD, as the system itself decodes them.
std::wstring Widen(std::string_view utf8);

// UTF-16 to UTF-8. Unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view utf16);

// The system's message for an error code (GetLastError, LSTATUS), without the trailing
// line end; a code without a message reads "error <code>".
std::string ErrorText(DWORD code);

// A system path as a wide path: the text itself, slashes included (the file functions
// accept both separators).
std::wstring WidePath(std::string_view system_path);

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

inline UniqueHandle Own(HANDLE h) { return UniqueHandle(h == INVALID_HANDLE_VALUE ? nullptr : h); }

struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};

}  // namespace platform::win32
