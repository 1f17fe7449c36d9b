// Reachability of the enrollment API and the distribution site before anything is written.
#pragma once

#include <string>
#include <vector>

namespace libs {

struct ConnectivityResult {
  bool ok = false;
  std::vector<std::string> failed;  // base URLs exactly as probed, in probe order
};

ConnectivityResult ConnectivityReqsCheck();

}  // namespace libs
