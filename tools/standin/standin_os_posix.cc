#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "standin_os.h"

namespace standin::os {

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

std::string HostName() {
  char name[256] = {};
  // Passing one byte less keeps the zeroed last byte as a terminator if the name is truncated; a
  // failed call gives an empty name.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

void SetEnv(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

std::vector<std::string> HostShell() { return {"/bin/sh", "-c"}; }

}  // namespace standin::os
