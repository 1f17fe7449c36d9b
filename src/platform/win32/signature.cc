// Authenticode check of an executable: WinVerifyTrust with the generic verification policy,
// then the signer's name against the expected publisher.

// <windows.h> comes before the other system headers.
// clang-format off
#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>
// clang-format on

#include <string>

#include "platform/platform.h"
#include "platform/win32/wide.h"

namespace platform {
namespace {

using win32::ErrorText;
using win32::Narrow;
using win32::WidePath;

std::string SignerName(HANDLE state) {
  CRYPT_PROVIDER_DATA* data = ::WTHelperProvDataFromStateData(state);
  if (data == nullptr) return {};
  CRYPT_PROVIDER_SGNR* signer = ::WTHelperGetProvSignerFromChain(data, 0, FALSE, 0);
  if (signer == nullptr) return {};
  CRYPT_PROVIDER_CERT* cert = ::WTHelperGetProvCertFromChain(signer, 0);
  if (cert == nullptr || cert->pCert == nullptr) return {};
  DWORD n =
      ::CertGetNameStringW(cert->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
  if (n <= 1) return {};
  std::wstring name(n, L'\0');
  n = ::CertGetNameStringW(cert->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), n);
  name.resize(n > 0 ? n - 1 : 0);
  return Narrow(name);
}

}  // namespace

Status VerifyExecutableSignature(std::string_view path, std::string_view publisher) {
  std::wstring wide = WidePath(path);
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = wide.c_str();

  WINTRUST_DATA trust{};
  trust.cbStruct = sizeof trust;
  trust.dwUIChoice = WTD_UI_NONE;
  // Revocation lists need the network at install time; the chain and the signature are
  // checked against the machine's trusted roots.
  trust.fdwRevocationChecks = WTD_REVOKE_NONE;
  trust.dwUnionChoice = WTD_CHOICE_FILE;
  trust.pFile = &file;
  trust.dwStateAction = WTD_STATEACTION_VERIFY;
  trust.dwProvFlags = WTD_SAFER_FLAG;

  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG status = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);
  std::string signer = status == ERROR_SUCCESS ? SignerName(trust.hWVTStateData) : "";
  trust.dwStateAction = WTD_STATEACTION_CLOSE;
  ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);

  if (status != ERROR_SUCCESS) {
    return zorvek::Fail("signature of " + std::string(path) + ": " +
                        ErrorText(static_cast<DWORD>(status)));
  }
  if (!publisher.empty() && signer != publisher) {
    return zorvek::Fail("signature of " + std::string(path) + ": signed by \"" + signer +
                        "\", not by \"" + std::string(publisher) + "\"");
  }
  return {};
}

}  // namespace platform
