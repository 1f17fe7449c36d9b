// Authenticode check of an executable: WinVerifyTrust with the generic verification policy,
// then the signer's name and certificate against the expected publisher and thumbprints.

// <windows.h> comes before the other system headers.
// clang-format off
#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>
// clang-format on

#include <openssl/evp.h>

#include <algorithm>
#include <string>

#include "platform/platform.h"
#include "platform/win32/wide.h"

namespace platform {
namespace {

using win32::ErrorText;
using win32::Narrow;
using win32::WidePath;

struct Signer {
  std::string name;        // the certificate's simple display name
  std::string thumbprint;  // SHA-256 over its DER encoding, lower-case hex
};

const CERT_CONTEXT* SignerCertificate(HANDLE state) {
  CRYPT_PROVIDER_DATA* data = ::WTHelperProvDataFromStateData(state);
  if (data == nullptr) return nullptr;
  CRYPT_PROVIDER_SGNR* signer = ::WTHelperGetProvSignerFromChain(data, 0, FALSE, 0);
  if (signer == nullptr) return nullptr;
  CRYPT_PROVIDER_CERT* cert = ::WTHelperGetProvCertFromChain(signer, 0);
  return cert == nullptr ? nullptr : cert->pCert;
}

std::string DisplayName(const CERT_CONTEXT* cert) {
  DWORD n = ::CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
  if (n <= 1) return {};
  std::wstring name(n, L'\0');
  n = ::CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), n);
  name.resize(n > 0 ? n - 1 : 0);
  return Narrow(name);
}

std::string Sha256Hex(const BYTE* data, DWORD size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 15]);
  }
  return hex;
}

// One WinVerifyTrust pass; the signer is read while the state is open.
LONG Verify(const std::wstring& path, DWORD revocation, Signer* signer) {
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = path.c_str();

  WINTRUST_DATA trust{};
  trust.cbStruct = sizeof trust;
  trust.dwUIChoice = WTD_UI_NONE;
  trust.fdwRevocationChecks = revocation;
  trust.dwUnionChoice = WTD_CHOICE_FILE;
  trust.pFile = &file;
  trust.dwStateAction = WTD_STATEACTION_VERIFY;
  // A root is trusted by being in the store; revocation is asked of the certificates below it.
  trust.dwProvFlags = WTD_SAFER_FLAG |
                      (revocation == WTD_REVOKE_NONE ? 0 : WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT);

  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG status = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);
  if (status == ERROR_SUCCESS) {
    if (const CERT_CONTEXT* cert = SignerCertificate(trust.hWVTStateData)) {
      signer->name = DisplayName(cert);
      signer->thumbprint = Sha256Hex(cert->pbCertEncoded, cert->cbCertEncoded);
    }
  }
  trust.dwStateAction = WTD_STATEACTION_CLOSE;
  ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);
  return status;
}

// The revocation state could not be learned (no network, no revocation list published):
// that alone does not refuse an updater. A certificate known to be revoked does.
bool RevocationUnknown(LONG status) {
  switch (static_cast<HRESULT>(status)) {
    case CERT_E_REVOCATION_FAILURE:
    case CRYPT_E_REVOCATION_OFFLINE:
    case CRYPT_E_NO_REVOCATION_CHECK:
      return true;
    default:
      return false;
  }
}

}  // namespace

Status VerifyExecutableSignature(std::string_view path, std::string_view publisher,
                                 std::span<const std::string> thumbprints) {
  std::wstring wide = WidePath(path);
  Signer signer;
  LONG status = Verify(wide, WTD_REVOKE_WHOLECHAIN, &signer);
  if (RevocationUnknown(status)) status = Verify(wide, WTD_REVOKE_NONE, &signer);

  if (status != ERROR_SUCCESS) {
    return zorvek::Fail("signature of " + std::string(path) + ": " +
                        ErrorText(static_cast<DWORD>(status)));
  }
  if (!publisher.empty() && signer.name != publisher) {
    return zorvek::Fail("signature of " + std::string(path) + ": signed by \"" + signer.name +
                        "\", not by \"" + std::string(publisher) + "\"");
  }
  if (!thumbprints.empty() &&
      std::find(thumbprints.begin(), thumbprints.end(), signer.thumbprint) == thumbprints.end()) {
    return zorvek::Fail("signature of " + std::string(path) + ": signer certificate " +
                        (signer.thumbprint.empty() ? std::string("unknown") : signer.thumbprint) +
                        " is not a pinned updater signer");
  }
  return {};
}

}  // namespace platform
