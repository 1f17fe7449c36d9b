/*
 * Temporary-directory fixtures. TempDir and TestMachine each create a unique directory with
 * mkdtemp and remove it recursively on destruction, after giving the owner full permissions back.
 * TestMachine also makes a drive_c subdirectory and points ZORVEK_DRIVE_C at it for its lifetime.
 * Its file helpers map system paths to host paths through platform::NativePath. FileSizeLimit
 * lowers the soft RLIMIT_FSIZE and ignores SIGXFSZ, so oversized writes fail instead of ending the
 * process.
 */
#include "test_machine.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/platform.h"

namespace testing_support {
namespace {

std::filesystem::path MakeTempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so the string then holds the created name.
  std::string tmpl = (std::filesystem::temp_directory_path() / "zorvek-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

}  // namespace

TempDir::TempDir() : path_(MakeTempDir()) {}

TempDir::~TempDir() {
  // The error_code overloads keep the destructor from throwing. A failure simply leaves files
  // behind.
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

TestMachine::TestMachine() : root_(MakeTempDir()), drive_(root_ / "drive_c") {
  std::filesystem::create_directories(drive_);
  // Saved so the destructor can put back the earlier value, or remove the variable if it had none.
  if (const char* old = std::getenv("ZORVEK_DRIVE_C"); old != nullptr) {
    saved_drive_ = old;
    had_saved_drive_ = true;
  }
  ::setenv("ZORVEK_DRIVE_C", drive_.c_str(), 1);
}

TestMachine::~TestMachine() {
  if (had_saved_drive_) {
    ::setenv("ZORVEK_DRIVE_C", saved_drive_.c_str(), 1);
  } else {
    ::unsetenv("ZORVEK_DRIVE_C");
  }
  // Permissions are restored before removal, since deleting an entry needs write access to its
  // directory.
  std::error_code ec;
  // Tests make directories read-only on purpose; give them back before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(root_, ec);
}

std::filesystem::path TestMachine::Host(std::string_view system_path) const {
  return platform::NativePath(system_path);
}

void TestMachine::WriteFile(std::string_view system_path, std::string_view bytes) const {
  auto path = Host(system_path);
  // Creates missing parent directories, so writing a deep path works on a fresh drive.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string TestMachine::ReadFile(std::string_view system_path) const {
  // A missing file gives an empty string.
  std::ifstream in(Host(system_path), std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

bool TestMachine::Exists(std::string_view system_path) const {
  return std::filesystem::exists(Host(system_path));
}

}  // namespace testing_support

#include <sys/resource.h>

#include <csignal>

namespace testing_support {

FileSizeLimit::FileSizeLimit(unsigned long bytes) {
  // Ignored so that reaching the limit makes the write return EFBIG instead of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit rl {};
  ::getrlimit(RLIMIT_FSIZE, &rl);
  saved_cur_ = rl.rlim_cur;
  saved_max_ = rl.rlim_max;
  // Only the soft limit is lowered. The hard limit is kept, so the destructor can raise the soft
  // one back.
  rl.rlim_cur = bytes;
  ::setrlimit(RLIMIT_FSIZE, &rl);
}

FileSizeLimit::~FileSizeLimit() {
  struct rlimit rl {};
  rl.rlim_cur = saved_cur_;
  rl.rlim_max = saved_max_;
  ::setrlimit(RLIMIT_FSIZE, &rl);
}

}  // namespace testing_support
