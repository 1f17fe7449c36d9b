/*
 * Builds the two environment checks: elevation passes or fails on the flag given, and the proxy
 * check reports, as information only, each proxy variable that is set and the route each service's
 * host would take.
 */
#include "doctor/environment_checks.h"

#include <memory>

namespace doctor {

Check CheckElevation(bool elevated) {
  if (elevated) {
    return Make("env.elevated", "Administrator rights", Outcome::kPass,
                "running elevated, as the installer must");
  }
  return Make("env.elevated", "Administrator rights", Outcome::kFail,
              "not elevated: the installer needs administrator rights, and the checks of "
              "agent.key and the update task may see less than it would");
}

Check CheckProxyVariables(const std::vector<ServiceTarget>& services, const EnvLookup& env) {
  Check check = Make("env.proxy", "Proxy variables", Outcome::kInfo, "");
  std::string set;
  for (std::string_view name : kProxyVariables) {
    auto value = env(name);
    if (!value) continue;
    // no_proxy lists hold hosts, not proxy addresses, so they are shown unmasked.
    std::string shown =
        name.ends_with("proxy") && !name.starts_with("no") && !name.starts_with("NO")
            ? MaskCredentials(*value)
            : *value;
    check.details.emplace_back(std::string(name), shown);
    if (!set.empty()) set += ", ";
    set += std::string(name) + "=" + shown;
  }
  std::string routes;
  for (const ServiceTarget& s : services) {
    std::string host = s.url;
    if (auto scheme = host.find("://"); scheme != std::string::npos) host.erase(0, scheme + 3);
    host = host.substr(0, host.find('/'));
    if (host.starts_with("[")) {
      host = host.substr(1, host.find(']') - 1);
    } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
      host.resize(colon);
    }
    ProxyRoute route = RouteFor(host, env);
    std::string text;
    // A proxy takes precedence over a bypass entry; with neither, the route is direct.
    if (!route.proxy.empty()) {
      text = "through " + route.proxy + " (" + route.variable + ")";
    } else if (!route.bypass_entry.empty()) {
      text = "direct (" + route.bypass_variable + " entry \"" + route.bypass_entry + "\")";
    } else {
      text = "direct";
    }
    check.details.emplace_back(s.key + "_route", text);
    if (!routes.empty()) routes += "; ";
    routes += s.label + " " + text;
  }
  // For example "no proxy variable is set; Enrollment API direct; Distribution site direct".
  check.reason =
      (set.empty() ? std::string("no proxy variable is set") : "set: " + set) + "; " + routes;
  return check;
}

}  // namespace doctor
