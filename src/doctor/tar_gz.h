// A support bundle's container: a POSIX ustar archive in a gzip stream.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace doctor {

struct TarEntry {
  std::string name;  // relative path with '/' separators
  std::string data;
  std::int64_t mtime = 0;  // seconds since 1970
};

// The archive: a 512-byte ustar header per regular file (mode 0644), its data padded to
// 512 bytes, and two zero blocks at the end. Names longer than 100 bytes are split into
// the prefix field at a '/'; a name that cannot be split fails.
[[nodiscard]] zorvek::Result<std::string> TarArchive(const std::vector<TarEntry>& entries);

// The bytes in one gzip member (zlib, default compression).
[[nodiscard]] zorvek::Result<std::string> Gzip(std::string_view data);

// The content of a gzip stream, refused when it would exceed `max_bytes`.
[[nodiscard]] zorvek::Result<std::string> Gunzip(std::string_view data, std::size_t max_bytes);

}  // namespace doctor
