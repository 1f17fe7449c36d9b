// Machine identity on Windows: the machine GUID from the registry and the physical DNS host
// name.
#include <windows.h>

#include <string>
#include <type_traits>

#include "platform/platform.h"
#include "platform/win32/wide.h"

namespace platform {
namespace {

using win32::ErrorText;
using win32::Narrow;

struct KeyCloser {
  void operator()(HKEY key) const { ::RegCloseKey(key); }
};
using UniqueKey = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

}  // namespace

Result<std::string> MachineGuid() {
  HKEY raw = nullptr;
  // The 64-bit view: a 32-bit process would otherwise read a redirected copy.
  LSTATUS status = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                                   KEY_QUERY_VALUE | KEY_WOW64_64KEY, &raw);
  if (status != ERROR_SUCCESS) return zorvek::Fail(ErrorText(static_cast<DWORD>(status)));
  UniqueKey key(raw);

  std::wstring value;
  DWORD type = 0;
  DWORD size = 0;
  status = ::RegQueryValueExW(key.get(), L"MachineGuid", nullptr, &type, nullptr, &size);
  for (;;) {
    if (status != ERROR_SUCCESS) return zorvek::Fail(ErrorText(static_cast<DWORD>(status)));
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
      return zorvek::Fail("unexpected type " + std::to_string(type) +
                          " of registry value MachineGuid");
    }
    // Room for a missing terminator: registry strings are not always terminated.
    value.assign(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    status = ::RegQueryValueExW(key.get(), L"MachineGuid", nullptr, &type,
                                reinterpret_cast<BYTE*>(value.data()), &got);
    if (status == ERROR_MORE_DATA) {  // grew meanwhile
      size = got;
      continue;
    }
    if (status != ERROR_SUCCESS) return zorvek::Fail(ErrorText(static_cast<DWORD>(status)));
    if (type != REG_SZ && type != REG_EXPAND_SZ) continue;  // reported above
    value.resize(got / sizeof(wchar_t));
    break;
  }
  // The text ends at the first NUL; REG_EXPAND_SZ is taken as stored, not expanded.
  if (std::size_t nul = value.find(L'\0'); nul != std::wstring::npos) value.resize(nul);
  return Narrow(value);
}

Result<std::string> PhysicalDnsHostname() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::wstring name(size + 1, L'\0');
    DWORD n = static_cast<DWORD>(name.size());
    if (::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &n)) {
      name.resize(n);
      return Narrow(name);
    }
    DWORD err = ::GetLastError();
    if (err != ERROR_MORE_DATA) return zorvek::Fail(ErrorText(err));
    size = n;  // the length it needs now, terminator included
  }
  return zorvek::Fail(ErrorText(ERROR_MORE_DATA));
}

}  // namespace platform
