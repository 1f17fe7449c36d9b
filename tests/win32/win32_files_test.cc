// Files and directories of the Windows platform layer.
// <windows.h> comes before the other system headers.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "libs/rotating_file.h"
#include "platform/platform.h"
#include "platform/win32/private_access.h"
#include "platform/win32/wide.h"
#include "win32_test_support.h"

namespace {

using win32_test::TempFolder;
using win32_test::Widen;

DWORD Attributes(const std::string& path) { return ::GetFileAttributesW(Widen(path).c_str()); }

int EntriesIn(const std::string& dir) {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(std::filesystem::path(Widen(dir)))) {
    (void)e;
    ++n;
  }
  return n;
}

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out = win32_test::Narrow(text);
  ::LocalFree(text);
  return out;
}

// The entries of an access list as "A:<mask hex>:<SID>" (allow) or "D:..." (deny).
std::vector<std::string> Entries(PACL acl) {
  std::vector<std::string> out;
  for (DWORD i = 0; acl != nullptr && i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(acl, i, &ace)) break;
    auto* header = static_cast<ACE_HEADER*>(ace);
    char kind = header->AceType == ACCESS_ALLOWED_ACE_TYPE  ? 'A'
                : header->AceType == ACCESS_DENIED_ACE_TYPE ? 'D'
                                                            : '?';
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    char mask[16];
    std::snprintf(mask, sizeof mask, "%08lx", static_cast<unsigned long>(allowed->Mask));
    out.push_back(std::string(1, kind) + ":" + mask + ":" + SidText(&allowed->SidStart) +
                  (header->AceFlags & INHERITED_ACE ? ":inherited" : ""));
  }
  return out;
}

TEST(Win32FilesTest, SystemPathsAreUsedAsTheyAre) {
  EXPECT_EQ(platform::NativePath("C:/ProgramData/ZorvekAgent/.machine_state"),
            std::filesystem::path(L"C:/ProgramData/ZorvekAgent/.machine_state"));
  // UTF-8 in, UTF-16 to the system: not the ANSI code page.
  EXPECT_EQ(platform::NativePath("C:/Z\xc3\xbcrich/\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87"),
            std::filesystem::path(L"C:/Z\u00fcrich/\u043a\u043b\u044e\u0447"));
}

TEST(Win32FilesTest, NonAsciiNamesReachTheFileSystemAsUtf16) {
  TempFolder tmp;
  std::string dir = tmp.path() + "/Z\xc3\xbcrich";
  ASSERT_TRUE(platform::MakeDirectories(dir + "/\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87", 0777));
  std::string file = dir + "/\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87/\xe2\x82\xac.txt";
  ASSERT_TRUE(platform::WriteWholeFile(file, "euro", 0666));
  std::wstring wide = tmp.wide() + L"/Z\u00fcrich/\u043a\u043b\u044e\u0447/\u20ac.txt";
  EXPECT_NE(::GetFileAttributesW(wide.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(platform::ReadWholeFile(file).value(), "euro");
}

TEST(Win32FilesTest, MakeDirectoriesCreatesParentsAndRefusesAFile) {
  TempFolder tmp;
  const std::string forms[] = {tmp.path() + "/a/b/c/", tmp.path() + "\\a\\b\\c",
                               tmp.path() + "/a/b/c"};
  for (const auto& form : forms) {
    ASSERT_TRUE(platform::MakeDirectories(form, 0777)) << form;
    DWORD attrs = Attributes(tmp.path() + "/a/b/c");
    ASSERT_NE(attrs, INVALID_FILE_ATTRIBUTES) << form;
    EXPECT_TRUE(attrs & FILE_ATTRIBUTE_DIRECTORY) << form;
  }
  ASSERT_TRUE(platform::WriteWholeFile(tmp.path() + "/a/file", "x", 0666));
  std::string blocked = tmp.path() + "/a/file/sub";
  auto st = platform::MakeDirectories(blocked, 0777);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text.rfind("mkdir " + blocked + ": ", 0), 0u) << st.error().text;
  EXPECT_GT(st.error().text.size(), ("mkdir " + blocked + ": ").size()) << "names the cause";
}

TEST(Win32FilesTest, PermissionBitsMapToTheReadOnlyAttribute) {
  TempFolder tmp;
  struct Case {
    unsigned mode;
    bool read_only;
  };
  const Case cases[] = {{0777, false}, {0666, false}, {0644, false},
                        {0600, false}, {0444, true},  {0400, true}};
  int i = 0;
  for (const auto& c : cases) {
    std::string whole = tmp.path() + "/whole" + std::to_string(i);
    std::string atomic = tmp.path() + "/atomic" + std::to_string(i);
    ++i;
    ASSERT_TRUE(platform::WriteWholeFile(whole, "x", c.mode));
    ASSERT_TRUE(platform::WriteFileAtomic(atomic, "x", c.mode));
    EXPECT_EQ((Attributes(whole) & FILE_ATTRIBUTE_READONLY) != 0, c.read_only)
        << std::oct << c.mode;
    EXPECT_EQ((Attributes(atomic) & FILE_ATTRIBUTE_READONLY) != 0, c.read_only)
        << std::oct << c.mode;
  }
}

TEST(Win32FilesTest, WholeFileWriteTruncatesAndReadReportsMissingFiles) {
  TempFolder tmp;
  std::string f = tmp.path() + "/f";
  ASSERT_TRUE(platform::WriteWholeFile(f, std::string(1000, 'x'), 0666));
  ASSERT_TRUE(platform::WriteWholeFile(f, "short", 0666));
  EXPECT_EQ(platform::ReadWholeFile(f).value(), "short");
  std::string binary("\0\r\n\x1a\xff", 5);  // no text-mode translation anywhere
  ASSERT_TRUE(platform::WriteWholeFile(f, binary, 0666));
  EXPECT_EQ(platform::ReadWholeFile(f).value(), binary);

  auto missing = platform::ReadWholeFile(tmp.path() + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text.rfind("open " + tmp.path() + "/nope: ", 0), 0u)
      << missing.error().text;
}

TEST(Win32FilesTest, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  TempFolder tmp;
  std::string f = tmp.path() + "/state";
  ASSERT_TRUE(platform::WriteWholeFile(f, std::string(1000, 'x'), 0666));
  ASSERT_TRUE(platform::WriteFileAtomic(f, "short", 0644));
  EXPECT_EQ(platform::ReadWholeFile(f).value(), "short");
  ASSERT_TRUE(platform::WriteFileAtomic(f, "", 0644));
  EXPECT_EQ(platform::ReadWholeFile(f).value(), "");
  EXPECT_EQ(EntriesIn(tmp.path()), 1);

  auto st = platform::WriteFileAtomic(tmp.path() + "/no-such-dir/f", "x", 0644);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().text.rfind("create temporary file for " + tmp.path() + "/no-such-dir/f: ", 0), 0u)
      << st.error().text;
}

TEST(Win32FilesTest, PrivateSecurityGrantsAdministratorsAndSystemOnly) {
  auto sec = platform::win32::MakePrivateSecurity();
  ASSERT_TRUE(sec) << sec.error().text;
  PSECURITY_DESCRIPTOR sd = &(*sec)->descriptor;
  ASSERT_TRUE(::IsValidSecurityDescriptor(sd));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PRESENT);
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "nothing inherited from the folder";
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  ASSERT_TRUE(present);
  EXPECT_EQ(Entries(dacl),
            (std::vector<std::string>{"A:001f01ff:S-1-5-32-544", "A:001f01ff:S-1-5-18"}));
  EXPECT_FALSE((*sec)->attributes.bInheritHandle);
  EXPECT_EQ((*sec)->attributes.lpSecurityDescriptor, sd);
}

// What the file system keeps of the access list. On Windows the list is exactly the one
// given at creation; Wine accepts it but keeps only Unix permission bits, so there the
// test shows what it can: the file exists with the content and the call succeeded.
TEST(Win32FilesTest, PrivateFileCarriesItsAccessListFromCreation) {
  TempFolder tmp;
  std::string key = tmp.path() + "/agent.key";
  ASSERT_TRUE(platform::WriteWholeFile(key, "old key", 0666));
  ASSERT_TRUE(platform::WriteFileAtomic(key, "-----BEGIN RSA PRIVATE KEY-----\n", 0600,
                                        platform::Access::kPrivate));
  EXPECT_EQ(platform::ReadWholeFile(key).value(), "-----BEGIN RSA PRIVATE KEY-----\n");
  EXPECT_EQ(EntriesIn(tmp.path()), 1);

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetNamedSecurityInfoW(Widen(key).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, &dacl, nullptr, &sd);
  ASSERT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
  std::unique_ptr<void, decltype(&::LocalFree)> owned(sd, &::LocalFree);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(sd, &control, &revision));
  auto entries = Entries(dacl);
  if (win32_test::GetEnv(L"ZORVEK_TEST_UNDER_WINE")) {
    RecordProperty("wine_acl", ::testing::PrintToString(entries));
    GTEST_SKIP() << "Wine keeps Unix permission bits, not the access list; read back: "
                 << ::testing::PrintToString(entries);
  }
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  EXPECT_EQ(entries, (std::vector<std::string>{"A:001f01ff:S-1-5-32-544", "A:001f01ff:S-1-5-18"}));
}

TEST(Win32FilesTest, OpenFilesShareWithReadersAndRenames) {
  TempFolder tmp;
  std::string log = tmp.path() + "/Setup.exe.log";
  auto f = platform::OpenFile(log, platform::OpenMode::kAppend, 0666);
  ASSERT_TRUE(f) << f.error().text;
  ASSERT_EQ(f->Write("abc").value(), 3u);
  {
    auto again = platform::OpenFile(log, platform::OpenMode::kAppend, 0666);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->Write("de").value(), 2u);
  }
  EXPECT_EQ(f->Size().value(), 5u);
  EXPECT_EQ(platform::ReadWholeFile(log).value(), "abcde") << "never locked";
  // A rotation renames the file while it is still open.
  ASSERT_TRUE(platform::RenameOver(log, tmp.path() + "/backup.log"));
  ASSERT_EQ(f->Write("f").value(), 1u);
  ASSERT_TRUE(f->Close());
  EXPECT_EQ(platform::ReadWholeFile(tmp.path() + "/backup.log").value(), "abcdef");

  auto t = platform::OpenFile(tmp.path() + "/backup.log", platform::OpenMode::kTruncate, 0666);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Size().value(), 0u);
  ASSERT_TRUE(t->Close());
  ASSERT_TRUE(platform::RemoveFile(tmp.path() + "/backup.log"));
  auto gone = platform::RemoveFile(tmp.path() + "/backup.log");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text.rfind("remove " + tmp.path() + "/backup.log: ", 0), 0u);
}

// Files beside `path` whose names start with its name and ".old-": copies moved aside.
std::vector<std::wstring> AsideCopies(const TempFolder& dir, const std::wstring& name) {
  std::vector<std::wstring> found;
  WIN32_FIND_DATAW entry;
  std::wstring pattern = dir.wide() + L"/" + name + L".old-*";
  HANDLE h = ::FindFirstFileW(pattern.c_str(), &entry);
  if (h == INVALID_HANDLE_VALUE) return found;
  do {
    found.emplace_back(entry.cFileName);
  } while (::FindNextFileW(h, &entry));
  ::FindClose(h);
  return found;
}

TEST(Win32FilesTest, RenameOverInUseReplacesARunningProgram) {
  TempFolder dir;
  std::wstring running = dir.wide() + L"/updater.exe";
  ASSERT_TRUE(
      ::CopyFileW((win32_test::ModuleDir() + L"probe.exe").c_str(), running.c_str(), FALSE));
  // Started in a job of its own with pipes of its own, so nothing of the test run's outlives
  // the test; its first line says it runs, and so that its image is mapped.
  auto child = platform::SpawnWithPipes(win32_test::Narrow(running), {"pidsleep", "20000"});
  ASSERT_TRUE(child) << child.error().cause;
  child->CloseStdin();
  std::string first;
  char c = 0;
  while (first.find('\n') == std::string::npos) {
    auto n = child->ReadStdout(std::span<char>(&c, 1));
    ASSERT_TRUE(n && *n == 1) << "the program ended before it said it runs";
    first += c;
  }
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, std::stoul(first));
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(platform::WriteWholeFile(dir.path() + "/updater.exe.part", "new updater", 0666));

  auto replaced =
      platform::RenameOverInUse(dir.path() + "/updater.exe.part", dir.path() + "/updater.exe");
  // The old program keeps running from its renamed image.
  EXPECT_EQ(::WaitForSingleObject(process, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ::CloseHandle(process);
  child->Terminate();
  ASSERT_TRUE(child->Wait());

  ASSERT_TRUE(replaced) << replaced.error().text;
  EXPECT_EQ(platform::ReadWholeFile(dir.path() + "/updater.exe").value(), "new updater");
  EXPECT_FALSE(platform::ReadWholeFile(dir.path() + "/updater.exe.part"));
  RecordProperty("aside_copies", static_cast<int>(AsideCopies(dir, L"updater.exe").size()));
}

TEST(Win32FilesTest, RenameOverInUseMovesALockedTargetAsideOrLeavesBothFiles) {
  TempFolder dir;
  std::string target = dir.path() + "/updater.exe";
  std::string source = dir.path() + "/updater.exe.part";
  ASSERT_TRUE(platform::WriteWholeFile(target, "old", 0666));
  ASSERT_TRUE(platform::WriteWholeFile(source, "new", 0666));
  {
    // Open for reading without FILE_SHARE_DELETE: neither replaced nor renamed while open.
    platform::win32::UniqueHandle held =
        platform::win32::Own(::CreateFileW(Widen(target).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held);
    auto refused = platform::RenameOverInUse(source, target);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text.rfind("rename " + source + ": ", 0), 0u) << refused.error().text;
    EXPECT_EQ(platform::ReadWholeFile(target).value(), "old");
    EXPECT_EQ(platform::ReadWholeFile(source).value(), "new");
    EXPECT_TRUE(AsideCopies(dir, L"updater.exe").empty());
  }
  // Shared for deletion (as a running image's file is for renames): the replace goes through.
  {
    platform::win32::UniqueHandle held = platform::win32::Own(
        ::CreateFileW(Widen(target).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held);
    auto replaced = platform::RenameOverInUse(source, target);
    ASSERT_TRUE(replaced) << replaced.error().text;
  }
  EXPECT_EQ(platform::ReadWholeFile(target).value(), "new");
}

TEST(Win32FilesTest, SyncWritesThroughAnOpenFile) {
  TempFolder dir;
  auto f = platform::OpenFile(dir.path() + "/f.bin", platform::OpenMode::kTruncate, 0666);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Write("abc").value(), 3u);
  auto synced = f->Sync();
  EXPECT_TRUE(synced) << synced.error().text;
  ASSERT_TRUE(f->Close());
  EXPECT_EQ(platform::ReadWholeFile(dir.path() + "/f.bin").value(), "abc");
}

}  // namespace

namespace {

// The installation lock is a named mutex of the global namespace: a second holder (another
// thread here, as another process would be) is refused at once, and freed with the first.
TEST(Win32MachineLockTest, OneHolderAtATime) {
  auto first = platform::TryLockMachine("ZorvekAgentSetupTest", "");
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE(first->has_value());
  auto other_thread = [] {
    auto second = platform::TryLockMachine("ZorvekAgentSetupTest", "");
    return second ? (second->has_value() ? 1 : 0) : -1;
  };
  int got = -2;
  std::thread([&] { got = other_thread(); }).join();
  EXPECT_EQ(got, 0) << "a second holder got the lock";
  first->reset();
  std::thread([&] { got = other_thread(); }).join();
  EXPECT_EQ(got, 1) << "the lock was not freed";
}

// Any user can create files in the log directory, names with an unpaired UTF-16 surrogate
// among them, which no UTF-8 text can carry (std::filesystem::path::string() throws on them
// with this library). Pruning lists the directory with native names and goes on.
TEST(Win32LogPruningTest, UnpairedSurrogateNamesDoNotStopPruning) {
  TempFolder dir;
  const std::wstring strangers[] = {L"\xD800.log", L"setup-\xDC00.log",
                                    L"setup-2023-06-27T09-13-13.12\xD83D.log"};
  for (const std::wstring& name : strangers) {
    HANDLE h = ::CreateFileW((dir.wide() + L"\\" + name).c_str(), GENERIC_WRITE, 0, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      // Wine keeps names as UTF-8 on the host, where an unpaired surrogate has no form.
      GTEST_SKIP() << "this file system refuses unpaired surrogates in names (error "
                   << ::GetLastError() << ")";
    }
    ::CloseHandle(h);
  }
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> backups;
  for (int hours = 1; hours <= 4; ++hours) {
    backups.push_back(libs::BackupName(dir.path() + "/setup.log", now - std::chrono::hours(hours)));
    ASSERT_TRUE(platform::WriteWholeFile(backups.back(), "backup", 0666));
  }
  libs::RotatingFileOptions options;
  options.path = dir.path() + "/setup.log";
  libs::PruneBackups(options);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(::GetFileAttributesW(Widen(backups[i] + ".gz").c_str()) != INVALID_FILE_ATTRIBUTES,
              true)
        << backups[i];
  }
  EXPECT_EQ(::GetFileAttributesW(Widen(backups[3]).c_str()), INVALID_FILE_ATTRIBUTES);
  for (const std::wstring& name : strangers) {
    EXPECT_NE(::GetFileAttributesW((dir.wide() + L"\\" + name).c_str()), INVALID_FILE_ATTRIBUTES);
  }
}

}  // namespace
