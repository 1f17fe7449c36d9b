// Placeholder until this step lands; replaced by its implementation.
#include "libs/download.h"

namespace libs {
zorvek::Status DownloadFile(std::string_view, std::string_view) { return zorvek::Fail("not available in this build yet"); }
}  // namespace libs
