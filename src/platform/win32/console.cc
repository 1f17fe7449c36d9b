// Console streams and the program's own command line on Windows. Texts are UTF-8 inside the
// program: a real console is written and read in UTF-16, redirected streams carry the bytes
// unchanged.

// <windows.h> comes before the other system headers.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <string>

#include "platform/platform.h"
#include "platform/win32/wide.h"

namespace platform {
namespace {

using win32::ErrorText;
using win32::Narrow;
using win32::Widen;

bool IsConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

Status WriteHandle(DWORD which, std::string_view bytes) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    return zorvek::Fail("write: " + ErrorText(ERROR_INVALID_HANDLE));
  }
  if (IsConsole(h)) {
    std::wstring wide = Widen(bytes);
    std::wstring_view rest(wide);
    while (!rest.empty()) {
      DWORD chunk = rest.size() > 8192 ? 8192 : static_cast<DWORD>(rest.size());
      DWORD written = 0;
      if (!::WriteConsoleW(h, rest.data(), chunk, &written, nullptr)) {
        return zorvek::Fail("write: " + ErrorText(::GetLastError()));
      }
      rest.remove_prefix(written);
    }
    return {};
  }
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) {
      return zorvek::Fail("write: " + ErrorText(::GetLastError()));
    }
    bytes.remove_prefix(written);
  }
  return {};
}

// The command line as UTF-16 arguments. CommandLineToArgvW answers an empty command line
// with the executable's path, which is what an empty invocation falls back to anyway.
std::vector<std::wstring> WideArguments() {
  std::vector<std::wstring> out;
  const wchar_t* line = ::GetCommandLineW();
  if (line == nullptr || *line == L'\0') return out;
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(line, &count);
  if (argv == nullptr) return out;
  for (int i = 0; i < count; ++i) out.emplace_back(argv[i]);
  ::LocalFree(argv);
  return out;
}

std::string ModulePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return "zorvekagent-setup.exe";
    if (n < buffer.size()) {
      buffer.resize(n);
      return Narrow(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

Status WriteStdout(std::string_view bytes) { return WriteHandle(STD_OUTPUT_HANDLE, bytes); }
Status WriteStderr(std::string_view bytes) { return WriteHandle(STD_ERROR_HANDLE, bytes); }

Result<std::string> ReadStdinLine() {
  HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return zorvek::Fail("EOF");
  std::string line;
  if (IsConsole(h)) {
    // A cooked console read hands over one typed line, CR LF included; a line longer than
    // the buffer arrives in several reads.
    std::wstring wide;
    for (;;) {
      wchar_t buf[512];
      DWORD n = 0;
      if (!::ReadConsoleW(h, buf, 512, &n, nullptr)) {
        return zorvek::Fail("read console: " + ErrorText(::GetLastError()));
      }
      if (n == 0) return zorvek::Fail("EOF");
      wide.append(buf, n);
      // Ctrl+Z at the start of a line is the console's end of input.
      if (wide.front() == L'\x1a') return zorvek::Fail("EOF");
      if (wide.back() == L'\n') return Narrow(wide);
    }
  }
  // Byte by byte, so nothing after the line feed is taken from the stream.
  for (;;) {
    char c;
    DWORD n = 0;
    if (!::ReadFile(h, &c, 1, &n, nullptr)) {
      DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return zorvek::Fail("EOF");
      return zorvek::Fail("read stdin: " + ErrorText(err));
    }
    if (n == 0) return zorvek::Fail("EOF");
    line.push_back(c);
    if (c == '\n') return line;
  }
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  // argv of the C runtime is in the ANSI code page; the wide command line is the truth.
  std::vector<std::wstring> wide = WideArguments();
  if (wide.empty()) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  out.reserve(wide.size());
  for (const auto& arg : wide) out.push_back(Narrow(arg));
  return out;
}

std::string InvocationPath(int /*argc*/, char** /*argv*/) {
  std::vector<std::wstring> wide = WideArguments();
  if (!wide.empty() && !wide.front().empty()) return Narrow(wide.front());
  return ModulePath();
}

}  // namespace platform
