// Console streams and the program's own invocation.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/platform.h"

namespace platform {
namespace {

// A short write drops only the accepted prefix and retries the rest, and EINTR is retried; any
// other error fails with "write: <error text>" and gives no count of what already went out.
Status WriteFd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return zorvek::Fail(std::string("write: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Status WriteStdout(std::string_view bytes) { return WriteFd(STDOUT_FILENO, bytes); }
Status WriteStderr(std::string_view bytes) { return WriteFd(STDERR_FILENO, bytes); }

Result<std::string> ReadStdinLine() {
  // Byte by byte, so nothing after the line feed is taken from the stream.
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return zorvek::Fail(std::string("read /dev/stdin: ") + std::strerror(errno));
    }
    // End of input discards a partial line: "abc" followed by end of input fails with "EOF", and
    // the three bytes are lost.
    if (n == 0) return zorvek::Fail("EOF");
    line.push_back(c);
    if (c == '\n') return line;
  }
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::string InvocationPath(int argc, char** argv) {
  if (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') return argv[0];
  char buf[PATH_MAX];
  // Reached only when argv[0] is missing or empty; readlink adds no NUL, so n bounds the text, and
  // a failure falls back to the fixed program name.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "zorvekagent-setup";
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace platform
