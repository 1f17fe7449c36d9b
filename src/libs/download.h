// Downloads one file over HTTPS with its length checked against the announced one.
#pragma once

#include <string_view>

#include "common/result.h"

namespace libs {

[[nodiscard]] zorvek::Status DownloadFile(std::string_view path, std::string_view url);

}  // namespace libs
