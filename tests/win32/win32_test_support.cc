/*
 * Helpers for the Windows tests: UTF-8 and UTF-16 conversion, the running executable's folder, hex
 * decoding, and two guards that undo their effect in the destructor. TempFolder makes a uniquely
 * named folder under the system temp path and deletes it with everything in it when destroyed.
 * ScopedEnv sets or removes an environment variable and, when destroyed, restores the value that
 * GetEnv read before the change.
 */
#include "win32_test_support.h"

#include <filesystem>
#include <stdexcept>

namespace win32_test {

std::wstring Widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  // The first call, with no buffer, returns the UTF-16 unit count, and the second fills a string
  // of that size. The empty case returns early, so the sizing call never sees a zero length.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(const std::wstring& utf16) {
  if (utf16.empty()) return {};
  // Uses the same two-call sizing as Widen, here counting UTF-8 bytes.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr,
                                0, nullptr, nullptr);
  std::string out(n, '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::wstring ModuleDir() {
  wchar_t buf[32768];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, 32768);
  std::wstring path(buf, n);
  // If GetModuleFileNameW fails, n is 0 and path is empty; find_last_of then gives npos, and npos
  // + 1 wraps to 0, so an empty string comes back.
  return path.substr(0, path.find_last_of(L"\\/") + 1);
}

std::string Unhex(const std::string& hex) {
  std::string out;
  // Each byte takes two hex digits, so "4a0f" gives 0x4a then 0x0f; a lone trailing digit is
  // skipped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

TempFolder::TempFolder() {
  wchar_t base[MAX_PATH + 1];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
  if (n == 0) throw std::runtime_error("GetTempPathW failed");
  // The process id, the millisecond tick and the attempt number make up the name. If that name
  // already exists, CreateDirectoryW fails and the next attempt is tried, up to 100 in all.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstring candidate = std::wstring(base, n) + L"zorvek-win-test-" +
                             std::to_wstring(::GetCurrentProcessId()) + L"-" +
                             std::to_wstring(::GetTickCount64()) + L"-" + std::to_wstring(attempt);
    if (::CreateDirectoryW(candidate.c_str(), nullptr)) {
      path_ = Narrow(candidate);
      // Backslashes become forward slashes, to match the form that path() promises.
      for (char& c : path_) {
        if (c == '\\') c = '/';
      }
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempFolder::~TempFolder() {
  std::error_code ec;
  std::filesystem::path root(Widen(path_));
  // Read-only files refuse deletion on Windows.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    ::SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  // Errors go into ec instead of being thrown, so a folder that cannot be fully removed never
  // throws from the destructor.
  std::filesystem::remove_all(root, ec);
}

std::optional<std::wstring> GetEnv(const wchar_t* name) {
  // With no buffer, the call returns the size needed including the terminating null, or 0 when the
  // variable is unset. The second call returns the length without the null, so resize drops it.
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return value;
}

// The earlier value is read before the change. A nullopt value removes the variable, and the
// destructor puts back the saved value or removes the variable again if it was unset.
ScopedEnv::ScopedEnv(const wchar_t* name, std::optional<std::wstring> value)
    : name_(name), saved_(GetEnv(name)) {
  ::SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
}

ScopedEnv::~ScopedEnv() {
  ::SetEnvironmentVariableW(name_.c_str(), saved_ ? saved_->c_str() : nullptr);
}

}  // namespace win32_test
