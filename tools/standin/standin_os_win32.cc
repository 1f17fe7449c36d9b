#include <windows.h>

#include "platform/platform.h"
#include "standin_os.h"

namespace standin::os {

// Writing to a pipe without a reader fails with an error on Windows; there is no signal.
void IgnoreBrokenPipe() {}

std::string HostName() { return platform::PhysicalDnsHostname().value_or(""); }

void SetEnv(const std::string& name, const std::string& value) {
  auto wide = [](const std::string& s) {
    int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(n, L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
  };
  ::SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
}

std::vector<std::string> HostShell() { return {"cmd.exe", "/d", "/c"}; }

}  // namespace standin::os
