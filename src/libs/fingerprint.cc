#include "libs/fingerprint.h"

#include <openssl/evp.h>

#include <array>

#include "libs/shell.h"
#include "platform/platform.h"

namespace libs {
namespace {

constexpr std::string_view kMachineGuidError = "Error reading MachineGuid from registry";
constexpr std::string_view kMacAddressQuery =
    "(Get-NetAdapter -InterfaceIndex (Get-NetRoute -DestinationPrefix 0.0.0.0/0).ifIndex)"
    ".MacAddress";
constexpr std::string_view kDomainQuery = "(Get-WmiObject Win32_ComputerSystem).Domain";
constexpr std::string_view kBiosSerialQuery = "(Get-WmiObject Win32_BIOS).SerialNumber";

}  // namespace

zorvek::Result<std::string> GetHostname() { return platform::PhysicalDnsHostname(); }

zorvek::Result<std::string> GetMachineEntropy(std::chrono::milliseconds query_limit) {
  auto guid = platform::MachineGuid();
  if (!guid) return zorvek::Fail(kMachineGuidError, guid.error());
  // An empty text is a value like any other: it enters the digest as nothing, and the other
  // four facts still tell machines apart.
  auto mac = GetWmiInfo(kMacAddressQuery, query_limit);
  if (!mac) return std::unexpected(mac.error());
  auto domain = GetWmiInfo(kDomainQuery, query_limit);
  if (!domain) return std::unexpected(domain.error());
  auto host = GetHostname();
  if (!host) return std::unexpected(host.error());
  auto serial = GetWmiInfo(kBiosSerialQuery, query_limit);
  if (!serial) return std::unexpected(serial.error());

  // Raw bytes end to end: no separator, length or terminator between the inputs.
  std::string input = *guid + *mac + *domain + *host + *serial;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    return zorvek::Fail("Error computing machine entropy digest");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

}  // namespace libs
