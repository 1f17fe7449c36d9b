/*
 * For the object's lifetime, PATH is the given directories joined by colons in order, plus the old
 * PATH when kept. The destructor restores the old PATH or removes the variable.
 */
#include "scoped_path.h"

#include <cstdlib>

namespace testing_support {

ScopedPath::ScopedPath(const std::vector<std::filesystem::path>& first, bool keep_rest) {
  if (const char* old = std::getenv("PATH"); old != nullptr) {
    saved_ = old;
    had_saved_ = true;
  }
  std::string value;
  for (const auto& dir : first) {
    if (!value.empty()) value += ':';
    value += dir.string();
  }
  // For example, {/a, /b} with old "/usr/bin" gives "/a:/b:/usr/bin".
  if (keep_rest && had_saved_) value += (value.empty() ? "" : ":") + saved_;
  ::setenv("PATH", value.c_str(), 1);
}

ScopedPath::~ScopedPath() {
  if (had_saved_) {
    ::setenv("PATH", saved_.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

}  // namespace testing_support
