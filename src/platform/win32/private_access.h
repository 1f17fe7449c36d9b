// The security descriptor of a private file (agent.key): a protected access list that
// grants full control to the Administrators group and the local system account and to no
// one else, with nothing inherited from the folder. Given to CreateFileW, so the file has
// it from its creation, before the first byte is written.
#pragma once

#include <windows.h>

#include <memory>
#include <vector>

#include "common/result.h"

namespace platform::win32 {

struct PrivateSecurity {
  std::vector<unsigned char> admins_sid;
  std::vector<unsigned char> system_sid;
  std::vector<unsigned char> acl;
  SECURITY_DESCRIPTOR descriptor{};
  SECURITY_ATTRIBUTES attributes{};
};

// The descriptor lives inside the returned object, which must outlive its use.
zorvek::Result<std::unique_ptr<PrivateSecurity>> MakePrivateSecurity();

}  // namespace platform::win32
