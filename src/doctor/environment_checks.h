// The environment the installer would run in: administrator rights and the proxy variables.
#pragma once

#include <vector>

#include "doctor/check.h"
#include "doctor/network_checks.h"
#include "doctor/proxy.h"

namespace doctor {

// env.elevated: fails without administrator rights (root on the stand-in).
Check CheckElevation(bool elevated);

// env.proxy: the proxy variables in force and the route each service takes; information only.
Check CheckProxyVariables(const std::vector<ServiceTarget>& services, const EnvLookup& env);

}  // namespace doctor
