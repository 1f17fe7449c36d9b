// One DownloadFile call, timed: the client side of bench/download_bench.sh, which runs it
// under /usr/bin/time -v beside `curl -o` against the same loopback server.
// Usage: download_bench <destination path> <url>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "libs/download.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <destination path> <url>\n", argv[0]);
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  auto done = libs::DownloadFile(argv[1], argv[2]);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!done) {
    std::fprintf(stderr, "DownloadFile: %s\n", done.error().text.c_str());
    return 1;
  }
  std::error_code ec;
  auto bytes = std::filesystem::file_size(argv[1], ec);
  double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  std::printf("DownloadFile: %ju bytes in %.3f s (%.1f MiB/s)\n",
              static_cast<std::uintmax_t>(bytes), took.count(), mib / took.count());
  return 0;
}
