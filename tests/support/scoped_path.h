// The search path of a test: the built stand-ins (powershell.exe, schtasks) first, so the
// code under test finds them exactly as Windows would find the real programs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

#ifdef ZORVEK_STANDIN_BIN_DIR
inline std::filesystem::path StandinBinDir() { return ZORVEK_STANDIN_BIN_DIR; }
#endif

// While alive, PATH is `first` (in order) followed by the old PATH, or `first` alone when
// `keep_rest` is false.
class ScopedPath {
 public:
  explicit ScopedPath(const std::vector<std::filesystem::path>& first, bool keep_rest = true);
  ~ScopedPath();
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  std::string saved_;
  bool had_saved_ = false;
};

}  // namespace testing_support
