// Downloads one file over HTTPS with its length checked against the announced one.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "common/result.h"

namespace libs {

// An attempt that receives no byte for this long ends as failed, so a site that accepts
// the connection and then goes silent cannot hold the installation forever.
inline constexpr std::chrono::seconds kDefaultDownloadStallLimit{60};

struct DownloadOptions {
  std::chrono::seconds stall_limit = kDefaultDownloadStallLimit;  // whole seconds, at least 1
  // Checks the complete file (given its temporary path) before it replaces `path`. A refusal
  // deletes the file and fails the download with the check's error.
  std::function<zorvek::Status(std::string_view file)> verify;
};

// HEAD (up to 4 attempts) for the length, then GET (up to 4 attempts) streamed into a
// temporary file beside `path`; `path` is replaced only once the byte count matches the
// announced length. On any failure the previous file at `path` is left as it was.
[[nodiscard]] zorvek::Status DownloadFile(std::string_view path, std::string_view url);
[[nodiscard]] zorvek::Status DownloadFile(std::string_view path, std::string_view url,
                                          const DownloadOptions& options);

}  // namespace libs
