// What the PowerShell stand-in needs of the system it runs on; standin_os_posix.cc for the
// Linux stand-in machine, standin_os_win32.cc for its Windows build (run under Wine).
#pragma once

#include <string>
#include <vector>

namespace standin::os {

// A reader of our output that went away is no reason to stop running the command.
void IgnoreBrokenPipe();

// The host's own name, domain included where it has one.
std::string HostName();

// Sets an environment variable for the programs started later.
void SetEnv(const std::string& name, const std::string& value);

// The program and leading arguments that run one line of the host's command interpreter.
std::vector<std::string> HostShell();

}  // namespace standin::os
