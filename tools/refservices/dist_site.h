// The reference distribution site.
#pragma once

#include <httplib.h>

#include "tools/refservices/options.h"

namespace refservices {

// Answers the reachability GET of the base URL.
void MountDistributionSite(httplib::Server& server, const Options& options);

}  // namespace refservices
