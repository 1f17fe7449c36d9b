/*
 * Converts text between UTF-8 and UTF-16 and turns a system error code into readable text. Each
 * conversion calls the Windows function twice: the first call gets the output length and the
 * second fills a string of exactly that size. Empty input gives an empty string. Input longer than
 * INT_MAX units also gives an empty string, because the functions take int lengths. ErrorText
 * passes the system message through Narrow, and WidePath hands the text to Widen unchanged.
 */
#include "platform/win32/wide.h"

#include <climits>
#include <cstdio>

namespace platform::win32 {

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  if (utf8.size() > static_cast<std::size_t>(INT_MAX)) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  // n counts only the converted units, because the input length is given explicitly. So no
  // terminating L'\0' is written and the string has no trailing NUL.
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  if (utf16.size() > static_cast<std::size_t>(INT_MAX)) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr,
                                0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::string ErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer),
      0, nullptr);
  // The buffer that FORMAT_MESSAGE_ALLOCATE_BUFFER allocated is released with LocalFree on every
  // return, the numeric fallback included.
  std::unique_ptr<void, LocalFreer> owned(buffer);
  if (n == 0 || buffer == nullptr) {
    // HRESULT-style codes (trust and certificate errors) read better in hexadecimal.
    char text[32];
    // Codes with the top bit set print in hex, for example 0x80000001 reads "error 0x80000001";
    // the code 5 reads "error 5".
    std::snprintf(text, sizeof text, code >= 0x80000000u ? "error 0x%08lX" : "error %lu",
                  static_cast<unsigned long>(code));
    return text;
  }
  std::wstring_view text(buffer, n);
  // System messages end in CR LF, sometimes with a space before it. Trimming them keeps the text
  // on one line inside the callers' error messages.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  return Narrow(text);
}

std::wstring WidePath(std::string_view system_path) { return Widen(system_path); }

}  // namespace platform::win32
