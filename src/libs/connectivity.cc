// Placeholder until this step lands; replaced by its implementation.
#include "libs/connectivity.h"

namespace libs {
ConnectivityResult ConnectivityReqsCheck() { return {true, {}}; }
}  // namespace libs
