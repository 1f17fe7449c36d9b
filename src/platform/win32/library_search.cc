// System libraries from System32 only. The installer usually starts from a user's Downloads
// folder, elevated; a DLL planted there under a system library's name would otherwise be
// found first. KnownDLLs always come from System32; the executable delay-loads every other
// import (cmake/win32.cmake), so those are looked up only after this has run.
#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/wide.h"

namespace platform {
namespace {

DWORD g_restrict_error = ERROR_SUCCESS;  // constant-initialised, so set before any constructor

// 101 is the first priority a program may use: this runs before every other initialiser of
// the program and its libraries, which might load a library.
__attribute__((constructor(101))) void RestrictAtStart() {
  if (!::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    g_restrict_error = ::GetLastError();
  }
}

}  // namespace

Status RestrictLibrarySearch() {
  if (g_restrict_error != ERROR_SUCCESS) {
    return zorvek::Fail("Could not restrict the library search to the system folder: " +
                        win32::ErrorText(g_restrict_error));
  }
  return {};
}

}  // namespace platform
