#include "doctor/proxy.h"

#include <algorithm>

#include "libs/ascii.h"

namespace doctor {
namespace {

std::string Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

// A no_proxy entry matches the host itself and its subdomains; a leading dot is ignored and
// "*" matches every host.
bool BypassMatches(std::string_view entry, const std::string& host) {
  std::string e = libs::LowerAscii(Trim(entry));
  if (e == "*") return true;
  while (!e.empty() && e.front() == '.') e.erase(0, 1);
  if (e.empty()) return false;
  if (host == e) return true;
  return host.size() > e.size() && host.ends_with(e) && host[host.size() - e.size() - 1] == '.';
}

}  // namespace

ProxyRoute RouteFor(std::string_view host_in, const EnvLookup& env) {
  ProxyRoute route;
  std::string host = libs::LowerAscii(host_in);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  for (std::string_view name : {"no_proxy", "NO_PROXY"}) {
    auto value = env(name);
    if (!value) continue;
    std::string_view list(*value);
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view entry = list.substr(0, comma);
      if (BypassMatches(entry, host)) {
        route.bypass_entry = Trim(entry);
        route.bypass_variable = std::string(name);
        return route;
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    break;  // the first variable that is set is the only one consulted
  }
  for (std::string_view name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    auto value = env(name);
    if (!value || value->empty()) continue;
    route.proxy = MaskCredentials(*value);
    route.variable = std::string(name);
    return route;
  }
  return route;
}

std::string MaskCredentials(std::string_view url) {
  auto scheme = url.find("://");
  std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? end : end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + "***" + std::string(url.substr(start + at));
}

std::optional<HostPort> ProxyHostPort(std::string_view url) {
  auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  HostPort out;
  out.port = 1080;
  std::string_view port_text;
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (rest.starts_with(":")) port_text = rest.substr(1);
  } else {
    auto colon = rest.rfind(':');
    out.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port_text = rest.substr(colon + 1);
  }
  if (out.host.empty()) return std::nullopt;
  if (!port_text.empty()) {
    int port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9' || port > 65535) return std::nullopt;
      port = port * 10 + (c - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    out.port = port;
  }
  return out;
}

}  // namespace doctor
