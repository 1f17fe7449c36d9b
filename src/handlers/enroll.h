// EnrollMachine with its collaborators replaceable, for tests and tools.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "helpers/http_client.h"
#include "libs/csr.h"
#include "libs/state.h"

namespace handlers {

struct EnrollOptions {
  std::string base_url;  // empty: the enrollment API base URL of the build settings
  std::function<zorvek::Result<libs::CsrKey>(std::string_view)> make_csr;  // empty: CreateCSRKEY
  helpers::HttpClient client = helpers::ConfigureClientBase();
};

[[nodiscard]] zorvek::Status EnrollMachine(const libs::AgentState& state, std::string_view otp,
                                           const EnrollOptions& options);

}  // namespace handlers
