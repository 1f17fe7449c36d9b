// The reference distribution site: reachability and the updater with its length.
#pragma once

#include <httplib.h>

#include <string>

#include "common/result.h"
#include "tools/refservices/options.h"

namespace refservices {

struct DistSiteOptions {
  std::string channel = "quality";  // the path is windows/zorvekagent/<channel>/...
  bool refuse_head = false;         // HEAD of the updater answers 405
  int fail_gets = 0;                // the first N GETs of the updater answer 503
  int wrong_length = 0;             // HEAD announces the length plus this (+1 or -1)
  std::string file;                 // serve this file instead of the built-in script
};

// Reads the --dist-* options: dist-refuse-head, dist-fail-gets=N, dist-wrong-length=+1|-1,
// dist-file=PATH, dist-channel=NAME (dist-port belongs to the program).
zorvek::Result<DistSiteOptions> ParseDistSiteOptions(const Options& options);

// The updater served when no file is given: on the Linux stand-in machine a script that
// prints what an updater run prints.
std::string DefaultUpdaterScript();

// Registers GET / and HEAD/GET of /windows/zorvekagent/<channel>/zorvekagent-updater.exe,
// and one log line per request on standard error.
zorvek::Status MountDistributionSite(httplib::Server& server, const DistSiteOptions& options);

// The program's mount: the options from the command line. Options that make no sense end
// the program with status 2 and a message on standard error.
void MountDistributionSite(httplib::Server& server, const Options& options);

}  // namespace refservices
