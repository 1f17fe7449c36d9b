// Helpers of the Windows platform tests: a temporary folder, an environment variable set for
// the length of a test, the folder of the test executables (where probe.exe is built).
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace win32_test {

std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& utf16);

// The folder of the running executable, with a trailing backslash.
std::wstring ModuleDir();

// Decodes the probe's hex lines.
std::string Unhex(const std::string& hex);

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  // UTF-8, forward slashes, no trailing separator: the form the installer's paths take.
  const std::string& path() const { return path_; }
  std::wstring wide() const { return Widen(path_); }

 private:
  std::string path_;
};

class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, std::optional<std::wstring> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::wstring name_;
  std::optional<std::wstring> saved_;
};

std::optional<std::wstring> GetEnv(const wchar_t* name);

}  // namespace win32_test
