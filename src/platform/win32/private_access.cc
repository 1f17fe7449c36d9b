/*
 * Builds the security a private file is created with: the Administrators and local system SIDs, an
 * access list with one full-control allow entry for each, a descriptor that holds that list as its
 * protected DACL, and SECURITY_ATTRIBUTES pointing at the descriptor. The descriptor points into
 * the object's own `acl`, and the attributes point at the descriptor, so the object lives on the
 * heap and those pointers stay valid when the `unique_ptr` is moved.
 */
#include "platform/win32/private_access.h"

// <windows.h> comes before the other system headers.
// clang-format off
#include <windows.h>
#include <aclapi.h>
// clang-format on

#include "platform/win32/wide.h"

namespace platform::win32 {
namespace {

zorvek::Result<std::vector<unsigned char>> WellKnownSid(WELL_KNOWN_SID_TYPE type) {
  // Starts at the largest possible SID size; the call writes back the real length, and `resize`
  // trims to it.
  DWORD size = SECURITY_MAX_SID_SIZE;
  std::vector<unsigned char> sid(size);
  if (!::CreateWellKnownSid(type, nullptr, sid.data(), &size)) {
    return zorvek::Fail("CreateWellKnownSid: " + ErrorText(::GetLastError()));
  }
  sid.resize(size);
  return sid;
}

}  // namespace

zorvek::Result<std::unique_ptr<PrivateSecurity>> MakePrivateSecurity() {
  auto sec = std::make_unique<PrivateSecurity>();
  auto admins = WellKnownSid(WinBuiltinAdministratorsSid);
  if (!admins) return std::unexpected(admins.error());
  auto system = WellKnownSid(WinLocalSystemSid);
  if (!system) return std::unexpected(system.error());
  sec->admins_sid = std::move(*admins);
  sec->system_sid = std::move(*system);

  // Two allow entries and nothing else: no entry for the owner or for Everyone.
  DWORD acl_size = sizeof(ACL);
  for (const auto* sid : {&sec->admins_sid, &sec->system_sid}) {
    // Each entry is the fixed ACE layout minus its `SidStart` placeholder DWORD, plus the SID's
    // real length.
    acl_size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) +
                ::GetLengthSid(const_cast<unsigned char*>(sid->data()));
  }
  // Rounds up to a DWORD multiple, as an ACL size must be; e.g. 50 becomes 52.
  acl_size = (acl_size + sizeof(DWORD) - 1) & ~(sizeof(DWORD) - 1);
  sec->acl.resize(acl_size);
  auto* acl = reinterpret_cast<PACL>(sec->acl.data());
  if (!::InitializeAcl(acl, acl_size, ACL_REVISION)) {
    return zorvek::Fail("InitializeAcl: " + ErrorText(::GetLastError()));
  }
  for (auto* sid : {&sec->admins_sid, &sec->system_sid}) {
    // Flags 0: no inheritance flags, so the entries apply to the file alone.
    if (!::AddAccessAllowedAceEx(acl, ACL_REVISION, 0, FILE_ALL_ACCESS, sid->data())) {
      return zorvek::Fail("AddAccessAllowedAce: " + ErrorText(::GetLastError()));
    }
  }
  if (!::InitializeSecurityDescriptor(&sec->descriptor, SECURITY_DESCRIPTOR_REVISION)) {
    return zorvek::Fail("InitializeSecurityDescriptor: " + ErrorText(::GetLastError()));
  }
  // The DACL is referenced, not copied, so `sec->acl` must not be resized after this.
  if (!::SetSecurityDescriptorDacl(&sec->descriptor, TRUE, acl, FALSE)) {
    return zorvek::Fail("SetSecurityDescriptorDacl: " + ErrorText(::GetLastError()));
  }
  // Protected: the folder's inheritable entries do not flow into this file.
  if (!::SetSecurityDescriptorControl(&sec->descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return zorvek::Fail("SetSecurityDescriptorControl: " + ErrorText(::GetLastError()));
  }
  sec->attributes.nLength = sizeof(SECURITY_ATTRIBUTES);
  sec->attributes.lpSecurityDescriptor = &sec->descriptor;
  sec->attributes.bInheritHandle = FALSE;
  return sec;
}

}  // namespace platform::win32
