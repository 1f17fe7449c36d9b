// The machine-wide lock on Windows: a named mutex in the global namespace, so that installers
// started in different sessions (a deployment tool as SYSTEM, an administrator's console)
// see the same one.
#include <windows.h>

#include <string>

#include "platform/platform.h"
#include "platform/win32/wide.h"

namespace platform {
namespace {

void Release(std::intptr_t handle) {
  HANDLE h = reinterpret_cast<HANDLE>(handle);
  ::ReleaseMutex(h);
  ::CloseHandle(h);
}

}  // namespace

MachineLock::~MachineLock() {
  if (handle_ != kInvalid) Release(handle_);
}

MachineLock::MachineLock(MachineLock&& other) noexcept : handle_(other.handle_) {
  other.handle_ = kInvalid;
}

MachineLock& MachineLock::operator=(MachineLock&& other) noexcept {
  if (this != &other) {
    if (handle_ != kInvalid) Release(handle_);
    handle_ = other.handle_;
    other.handle_ = kInvalid;
  }
  return *this;
}

Result<std::optional<MachineLock>> TryLockMachine(std::string_view name,
                                                  std::string_view /*lock_dir*/) {
  std::wstring full = L"Global\\" + win32::Widen(name);
  // Not inheritable (no security attributes): a child never holds it.
  HANDLE h = ::CreateMutexW(nullptr, FALSE, full.c_str());
  if (h == nullptr) {
    return zorvek::Fail("create mutex Global\\" + std::string(name) + ": " +
                        win32::ErrorText(::GetLastError()));
  }
  switch (::WaitForSingleObject(h, 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // its holder died; the lock is ours now
      return std::optional<MachineLock>(MachineLock(reinterpret_cast<std::intptr_t>(h)));
    case WAIT_TIMEOUT:
      ::CloseHandle(h);
      return std::optional<MachineLock>();
    default: {
      DWORD err = ::GetLastError();
      ::CloseHandle(h);
      return zorvek::Fail("lock mutex Global\\" + std::string(name) + ": " + win32::ErrorText(err));
    }
  }
}

}  // namespace platform
