// Libraries come from System32 only, from the first instruction of the program on: a DLL
// beside the executable (zorvek_planted.dll here, a planted bcrypt.dll in a Downloads folder)
// is not found by name.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/platform.h"
#include "win32_test_support.h"

namespace {

// Looked up while this file's objects are constructed, before main(): the search must be
// confined already.
const DWORD g_error_at_start = [] {
  HMODULE m = ::LoadLibraryW(L"zorvek_planted.dll");
  if (m != nullptr) {
    ::FreeLibrary(m);
    return static_cast<DWORD>(ERROR_SUCCESS);
  }
  return ::GetLastError();
}();

TEST(Win32LibraryTest, ADllBesideTheProgramIsNotFoundByName) {
  ASSERT_TRUE(platform::RestrictLibrarySearch());
  EXPECT_EQ(g_error_at_start, static_cast<DWORD>(ERROR_MOD_NOT_FOUND))
      << "found beside the program during start-up";
  HMODULE by_name = ::LoadLibraryW(L"zorvek_planted.dll");
  EXPECT_EQ(by_name, nullptr);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

  // The file is there and loads by its full path: only the search leaves it out.
  std::wstring full = win32_test::ModuleDir() + L"zorvek_planted.dll";
  HMODULE by_path = ::LoadLibraryW(full.c_str());
  ASSERT_NE(by_path, nullptr) << ::GetLastError();
  ::FreeLibrary(by_path);

  // System libraries still load, delay-loaded ones included.
  HMODULE bcrypt = ::LoadLibraryW(L"bcrypt.dll");
  EXPECT_NE(bcrypt, nullptr);
  if (bcrypt != nullptr) ::FreeLibrary(bcrypt);
}

}  // namespace
