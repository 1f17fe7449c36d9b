// The installer's own directories on Windows. A standard user may create folders in
// C:\ProgramData before the first run, own them, and plant a junction or a symbolic link
// there; so each directory is opened without following reparse points and checked by handle.
#include "platform/own_directories.h"

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/wide.h"

namespace platform {
namespace {

using own_directories::ComponentsBelow;
using own_directories::Refuse;
using win32::ErrorText;
using win32::Own;
using win32::UniqueHandle;
using win32::WidePath;

// SYSTEM and Administrators full control, Users read and execute; inherited by folders and
// files made inside; nothing inherited from the parent (the "P" of protected).
constexpr wchar_t kProtectedDirectorySddl[] =
    L"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
// NT SERVICE\TrustedInstaller, which owns what Windows itself installs.
constexpr wchar_t kTrustedInstallerSid[] =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

std::unexpected<zorvek::Error> SysFail(std::string_view op, std::string_view path, DWORD err) {
  return zorvek::Fail(std::string(op) + " " + std::string(path) + ": " + ErrorText(err));
}

struct LocalMemory {
  void* p = nullptr;
  ~LocalMemory() {
    if (p != nullptr) ::LocalFree(p);
  }
};

std::string SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  LocalMemory owned{text};
  return win32::Narrow(text);
}

// The account of this process's token: an elevated administrator's own folders are as
// trustworthy as the Administrators group's.
bool IsTokenUser(PSID sid) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  UniqueHandle token = Own(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return false;
  }
  return ::EqualSid(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, sid) != 0;
}

bool IsTrustedOwner(PSID owner) {
  if (::IsWellKnownSid(owner, WinLocalSystemSid) ||
      ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) {
    return true;
  }
  PSID trusted_installer = nullptr;
  if (::ConvertStringSidToSidW(kTrustedInstallerSid, &trusted_installer)) {
    LocalMemory owned{trusted_installer};
    if (::EqualSid(owner, trusted_installer)) return true;
  }
  return IsTokenUser(owner);
}

}  // namespace

Status MakeOwnDirectories(std::string_view base, std::string_view path) {
  auto below = ComponentsBelow(base, path);
  if (!below || below->empty()) {
    return zorvek::Fail("mkdir " + std::string(path) + ": not below " + std::string(base));
  }
  const std::vector<std::string>& parts = *below;
  if (auto made = MakeDirectories(base, 0777); !made) return made;

  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          kProtectedDirectorySddl, SDDL_REVISION_1, &descriptor, nullptr)) {
    return SysFail("mkdir", path, ::GetLastError());
  }
  LocalMemory owned_descriptor{descriptor};
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present) {
    return SysFail("mkdir", path, ::GetLastError());
  }

  std::string shown(base);
  while (!shown.empty() && (shown.back() == '/' || shown.back() == '\\')) shown.pop_back();
  for (const std::string& name : parts) {
    shown += "/" + name;
    std::wstring wide = WidePath(shown);
    SECURITY_ATTRIBUTES sa{sizeof sa, descriptor, FALSE};
    bool created = ::CreateDirectoryW(wide.c_str(), &sa) != 0;
    if (!created && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return SysFail("mkdir", shown, ::GetLastError());
    }

    // The directory itself, never where a junction or link would lead.
    UniqueHandle h = Own(::CreateFileW(
        wide.c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) return SysFail("open", shown, ::GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.get(), &info)) {
      return SysFail("open", shown, ::GetLastError());
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return Refuse(shown, "it is a junction or symbolic link");
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return Refuse(shown, "it is not a directory");
    }
    if (created) continue;

    // Another account's folder, and whatever it left inside, stays theirs: taking it over
    // would leave their files, links and open handles behind.
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR current = nullptr;
    DWORD err = ::GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                  nullptr, nullptr, nullptr, &current);
    if (err != ERROR_SUCCESS) return SysFail("read the owner of", shown, err);
    LocalMemory owned_current{current};
    if (owner == nullptr || !IsTrustedOwner(owner)) {
      return Refuse(shown, "it is owned by " + (owner ? SidText(owner) : std::string("nobody")));
    }
    // Ours, perhaps with the access list it inherited from C:\ProgramData (which lets
    // users create files): only the protected list from now on.
    err = ::SetSecurityInfo(h.get(), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, dacl, nullptr);
    if (err != ERROR_SUCCESS) return SysFail("set the access list of", shown, err);
  }
  return {};
}

}  // namespace platform
