// Machine identity on Windows: the registry's machine GUID and the physical DNS host name.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "win32_test_support.h"

namespace {

// Path of the key under HKEY_LOCAL_MACHINE; every open here adds KEY_WOW64_64KEY, so a 32-bit and
// a 64-bit test build reach the same 64-bit registry view.
constexpr wchar_t kKey[] = L"SOFTWARE\\Microsoft\\Cryptography";

// Saves HKLM\...\Cryptography "MachineGuid" (64-bit view) and puts it back at the end.
// The tests change the value only where the harness says the machine is a throwaway one
// (a fresh Wine prefix): ZORVEK_TEST_WRITES_REGISTRY=1.
class MachineGuidTest : public ::testing::Test {
 protected:
  // Skips unless the variable is exactly "1". When skipped, key_ stays null and TearDown returns
  // at once, so the registry is left alone.
  void SetUp() override {
    if (win32_test::GetEnv(L"ZORVEK_TEST_WRITES_REGISTRY") != L"1") {
      GTEST_SKIP() << "changes HKLM; set ZORVEK_TEST_WRITES_REGISTRY=1 on a throwaway machine";
    }
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0,
                                KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key_,
                                nullptr),
              ERROR_SUCCESS);
    // The first query passes no buffer and only learns the stored size in bytes. The second query
    // reads that many bytes into saved_. If the value is absent, saved_ stays empty.
    DWORD size = 0;
    if (::RegQueryValueExW(key_, L"MachineGuid", nullptr, &saved_type_, nullptr, &size) ==
        ERROR_SUCCESS) {
      saved_.emplace(size);
      ::RegQueryValueExW(key_, L"MachineGuid", nullptr, &saved_type_, saved_->data(), &size);
    }
  }
  // Puts back the exact type and bytes saved in SetUp. If there was no value before the test, the
  // one the test wrote is deleted instead.
  void TearDown() override {
    if (key_ == nullptr) return;
    if (saved_) {
      ::RegSetValueExW(key_, L"MachineGuid", 0, saved_type_, saved_->data(),
                       static_cast<DWORD>(saved_->size()));
    } else {
      ::RegDeleteValueW(key_, L"MachineGuid");
    }
    ::RegCloseKey(key_);
  }

  // Writes raw bytes under any registry type. A failed write stops only this helper, not the test
  // that called it.
  void Set(DWORD type, const void* data, DWORD size) {
    ASSERT_EQ(::RegSetValueExW(key_, L"MachineGuid", 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
  }
  // The size is the string's own length times sizeof(wchar_t), so only terminators held inside the
  // wstring are stored. L"no-terminator" stores 13 characters, 26 bytes, with no NUL.
  void SetText(DWORD type, const std::wstring& text_with_terminators) {
    Set(type, text_with_terminators.data(),
        static_cast<DWORD>(text_with_terminators.size() * sizeof(wchar_t)));
  }

  // Open handle to the key, also used directly by the tests, as in the delete in the next test.
  HKEY key_ = nullptr;
  DWORD saved_type_ = 0;
  // Empty when the value did not exist before the test, which makes TearDown delete it.
  std::optional<std::vector<BYTE>> saved_;
};

// Each case overwrites the same value and reads it back. The expected text ends at the first NUL,
// and a missing terminator still reads whole.
TEST_F(MachineGuidTest, StringValuesAreReadUpToTheFirstNul) {
  struct Case {
    const char* name;
    DWORD type;
    std::wstring stored;  // exactly the bytes stored, terminators included
    std::string expected;
  };
  // Explicit lengths keep the terminators: 37 is the 36-character GUID plus one NUL, 13 keeps both
  // NULs of "first\0second\0", and 1 stores a single NUL, 2 bytes, read as "".
  const Case cases[] = {
      {"REG_SZ", REG_SZ, std::wstring(L"3f2504e0-4f89-11d3-9a0c-0305e82c3301", 37),
       "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
      {"REG_EXPAND_SZ is not expanded", REG_EXPAND_SZ, std::wstring(L"%SystemRoot%-guid", 18),
       "%SystemRoot%-guid"},
      {"stored without terminator", REG_SZ, L"no-terminator", "no-terminator"},
      {"embedded NUL ends the text", REG_SZ, std::wstring(L"first\0second\0", 13), "first"},
      {"non-ASCII to UTF-8", REG_SZ, std::wstring(L"g\u00fcid-\u043a\u043b\u044e\u0447", 10),
       "g\xc3\xbcid-\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87"},
      {"empty", REG_SZ, std::wstring(L"", 1), ""},
  };
  for (const auto& c : cases) {
    SetText(c.type, c.stored);
    auto guid = platform::MachineGuid();
    // The streamed message is built only when the assertion fails, so error() is reached only for
    // a failed read.
    ASSERT_TRUE(guid) << c.name << ": " << guid.error().text;
    EXPECT_EQ(*guid, c.expected) << c.name;
  }
}

// Only string types are accepted. Of the wrong types, only the DWORD case checks the message's
// wording.
TEST_F(MachineGuidTest, OtherTypesAndAMissingValueAreErrors) {
  DWORD number = 42;
  Set(REG_DWORD, &number, sizeof number);
  auto dword = platform::MachineGuid();
  ASSERT_FALSE(dword);
  EXPECT_NE(dword.error().text.find("type"), std::string::npos) << dword.error().text;

  // Five characters: "a", "b", each with its NUL, then the list's closing NUL.
  std::wstring multi(L"a\0b\0\0", 5);
  SetText(REG_MULTI_SZ, multi);
  EXPECT_FALSE(platform::MachineGuid());

  Set(REG_BINARY, "\x01\x02", 2);
  EXPECT_FALSE(platform::MachineGuid());

  // Deleted through the fixture's handle; TearDown later restores whatever was saved.
  ASSERT_EQ(::RegDeleteValueW(key_, L"MachineGuid"), ERROR_SUCCESS);
  auto missing = platform::MachineGuid();
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().text.empty()) << "the registry's own text";
}

// A plain test with no registry writes, so it needs no opt-in variable.
TEST(HostnameTest, IsThePhysicalDnsHostName) {
  auto name = platform::PhysicalDnsHostname();
  ASSERT_TRUE(name) << name.error().text;
  ASSERT_FALSE(name->empty());
  EXPECT_EQ(name->find('\0'), std::string::npos);
  // The harness passes the name the host is known by (Wine reports the Unix host name).
  if (auto expected = win32_test::GetEnv(L"ZORVEK_TEST_EXPECTED_HOSTNAME")) {
    EXPECT_EQ(*name, win32_test::Narrow(*expected));
  }
  EXPECT_EQ(platform::PhysicalDnsHostname().value(), *name) << "stable from call to call";
}

}  // namespace
