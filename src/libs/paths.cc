// Placeholder until this step lands; replaced by its implementation.
#include "libs/paths.h"

namespace libs {
std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}
zorvek::Status CreatePaths() { return zorvek::Fail("not available in this build yet"); }
}  // namespace libs
