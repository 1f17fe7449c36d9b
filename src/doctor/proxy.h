// Which proxy the HTTP client uses for a URL, by the rules libcurl applies to the proxy
// variables of the environment, so the doctor can say what the installer does.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace doctor {

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The variables that decide the route of an HTTPS request, in the order they are consulted.
inline constexpr std::string_view kProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "all_proxy",
                                                       "ALL_PROXY",   "no_proxy",    "NO_PROXY"};

struct ProxyRoute {
  std::string proxy;         // the proxy URL as set (credentials masked); empty: direct
  std::string variable;      // the variable it came from
  std::string bypass_entry;  // the no_proxy entry that sends this host direct, if any
  std::string bypass_variable;
};

// The route of an HTTPS request to `host`: https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY
// (the first set and non-empty), unless no_proxy or NO_PROXY (the first set) names the host.
ProxyRoute RouteFor(std::string_view host, const EnvLookup& env);

// The proxy URL with any user name and password replaced by "***".
std::string MaskCredentials(std::string_view proxy_url);

// Host and port of a proxy URL ("http://proxy:3128" -> {"proxy", 3128}); the port defaults
// to 1080 like libcurl's; an IPv6 address loses its brackets.
struct HostPort {
  std::string host;
  int port = 0;
};
std::optional<HostPort> ProxyHostPort(std::string_view proxy_url);

}  // namespace doctor
