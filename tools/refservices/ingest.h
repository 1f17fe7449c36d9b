// The reference error-tracking ingest.
#pragma once

#include <httplib.h>

#include "tools/refservices/options.h"

namespace refservices {

// Accepts every request with 200 for now.
void MountIngest(httplib::Server& server, const Options& options);

}  // namespace refservices
