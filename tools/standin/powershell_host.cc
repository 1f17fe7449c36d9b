#include "powershell_host.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/platform.h"
#include "standin_os.h"

namespace standin {
namespace {

constexpr std::string_view kStandinDir = "C:/Windows/zorvek-standin";

std::optional<std::string> ReadFile(const std::filesystem::path& path) {
  std::error_code ec;
  // A missing path or a directory gives nullopt, so callers using value_or("") treat it as empty.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

std::string Trim(std::string s) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), blank));
  // For an all-blank string the first erase already empties it, so this erase removes nothing.
  s.erase(std::find_if_not(s.rbegin(), s.rend(), blank).base(), s.end());
  return s;
}

std::filesystem::path StandinPath(std::string_view rest) {
  return platform::NativePath(std::string(kStandinDir) + "/" + std::string(rest));
}

// A fixture holds the printed lines; each comes out with CR LF, as PowerShell prints them.
std::optional<std::string> Fixture(std::string_view name) {
  auto text = ReadFile(StandinPath("wmi/" + std::string(name)));
  if (!text) return std::nullopt;
  std::string out;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    // Dropping a CR first keeps a CR LF fixture from coming out as CR CR LF; a last line without
    // LF still gets CR LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out += line + "\r\n";
  }
  return out;
}

std::string Line(std::string_view value) { return std::string(value) + "\r\n"; }

std::string HostName() { return os::HostName(); }

}  // namespace

QueryAnswer DefaultRouteMacAddresses() {
  if (auto fixture = Fixture("mac")) return {*fixture, {}};
  // The kernel's routing table, or a copy of its layout on the stand-in machine.
  std::filesystem::path route = StandinPath("net/route");
  std::filesystem::path devices = StandinPath("net");
  std::error_code ec;
  if (!std::filesystem::exists(route, ec)) {
    route = "/proc/net/route";
    devices = "/sys/class/net";
  }
  std::vector<std::string> interfaces;
  std::istringstream table(ReadFile(route).value_or(""));
  std::string line;
  std::getline(table, line);  // column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
    // Rows with fewer than eight columns are skipped rather than read partly.
    if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) {
      continue;
    }
    // The flags column is hex, and bit 0x1 marks the route as up; for example, "0003" gives 3 & 1
    // = 1, so the route is up.
    bool up = (std::strtoul(flags.c_str(), nullptr, 16) & 0x1) != 0;
    if (!up || destination != "00000000" || mask != "00000000") continue;
    // An interface with several default routes is listed once, in table order.
    if (std::find(interfaces.begin(), interfaces.end(), iface) == interfaces.end()) {
      interfaces.push_back(iface);
    }
  }
  if (interfaces.empty()) {
    return {{},
            "Get-NetRoute : No MSFT_NetRoute objects found with property 'DestinationPrefix' "
            "equal to '0.0.0.0/0'.  Verify the value of the property and retry.\r\n"};
  }
  std::string out;
  for (const auto& iface : interfaces) {
    std::string mac = Trim(ReadFile(devices / iface / "address").value_or(""));
    // An interface with no readable address is skipped, so `out` may end up empty with no error.
    if (mac.empty()) continue;
    for (char& c : mac) {
      // For example, "aa:bb:cc:00:11:22" becomes "AA-BB-CC-00-11-22".
      c = c == ':' ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    out += Line(mac);
  }
  return {out, {}};
}

QueryAnswer ComputerDomain() {
  if (auto fixture = Fixture("domain")) return {*fixture, {}};
  // A host that knows its DNS domain is a member of it; any other stands alone.
  std::string host = HostName();
  auto dot = host.find('.');
  // "box.lab.example" gives "lab.example"; "box" and "box." both give WORKGROUP.
  if (dot == std::string::npos || dot + 1 == host.size()) return {Line("WORKGROUP"), {}};
  return {Line(host.substr(dot + 1)), {}};
}

QueryAnswer BiosSerialNumber() {
  if (auto fixture = Fixture("bios-serial")) return {*fixture, {}};
  std::string serial = Trim(ReadFile("/sys/class/dmi/id/product_serial").value_or(""));
  if (!serial.empty()) return {Line(serial), {}};
  // No firmware serial to be had (a container, an unprivileged user): a stable value of
  // this host instead.
  std::string id = Trim(ReadFile("/etc/machine-id").value_or(""));
  // A machine-id shorter than 12 characters gives "ZORVEK-0"; otherwise its first 12 characters
  // are used, and the next line uppercases them.
  std::string stand_in = "ZORVEK-" + (id.size() >= 12 ? id.substr(0, 12) : std::string("0"));
  for (char& c : stand_in) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return {Line(stand_in), {}};
}

}  // namespace standin
