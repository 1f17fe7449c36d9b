// Code signing on the Linux stand-in: there is none to check (the updater the reference
// distribution site serves is a script), so every file passes.
#include "platform/platform.h"

namespace platform {

Status VerifyExecutableSignature(std::string_view /*path*/, std::string_view /*publisher*/,
                                 std::span<const std::string> /*thumbprints*/) {
  return {};
}

}  // namespace platform
