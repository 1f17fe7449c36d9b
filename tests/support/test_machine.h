// A fresh stand-in machine: drive C: is a new temporary directory for the test's lifetime.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testing_support {

class TestMachine {
 public:
  TestMachine();
  ~TestMachine();
  TestMachine(const TestMachine&) = delete;
  TestMachine& operator=(const TestMachine&) = delete;

  // The directory that stands for C:.
  const std::filesystem::path& drive() const { return drive_; }
  // Host path of a system path such as "C:/ProgramData/ZorvekAgent/.machine_state".
  std::filesystem::path Host(std::string_view system_path) const;

  void WriteFile(std::string_view system_path, std::string_view bytes) const;
  std::string ReadFile(std::string_view system_path) const;
  bool Exists(std::string_view system_path) const;

 private:
  std::filesystem::path root_;   // temporary directory owned by the test
  std::filesystem::path drive_;  // root_/drive_c
  std::string saved_drive_;
  bool had_saved_drive_ = false;
};

// A temporary directory removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace testing_support

namespace testing_support {

// While alive, files of this process cannot grow beyond `bytes` (writes fail with EFBIG).
// Works for root too, unlike permission bits, so "disk refuses writes" is testable anywhere.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(unsigned long bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  unsigned long saved_cur_ = 0;
  unsigned long saved_max_ = 0;
};

}  // namespace testing_support
