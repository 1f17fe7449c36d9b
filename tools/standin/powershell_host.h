// The facts of the machine the PowerShell stand-in reports for the three queries the
// installer fingerprints with. Each answer is the text PowerShell would print, CR LF line
// ends included; a fixture file under C:/Windows/zorvek-standin/wmi/ replaces the host's.
#pragma once

#include <string>

namespace standin {

struct QueryAnswer {
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// (Get-NetAdapter -InterfaceIndex (Get-NetRoute -DestinationPrefix 0.0.0.0/0).ifIndex).MacAddress
QueryAnswer DefaultRouteMacAddresses();
// (Get-WmiObject Win32_ComputerSystem).Domain
QueryAnswer ComputerDomain();
// (Get-WmiObject Win32_BIOS).SerialNumber
QueryAnswer BiosSerialNumber();

}  // namespace standin
