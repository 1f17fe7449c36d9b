// CheckActivation with its collaborators replaceable, for tests and tools.
#pragma once

#include <string>

#include "common/result.h"
#include "helpers/http_client.h"
#include "libs/state.h"

namespace handlers {

struct ActivationOptions {
  std::string base_url;  // empty: the enrollment API base URL of the build settings
  helpers::HttpClient client = helpers::ConfigureClientBase();
};

[[nodiscard]] zorvek::Result<bool> CheckActivation(const libs::AgentState& state,
                                                   const ActivationOptions& options);

// The identifier escaped as one URL path segment: letters, digits and -._~$&+:=@ stay as
// they are, every other byte becomes %XX (upper-case hex), "/", ";", ",", "?" included.
std::string EscapePathSegment(std::string_view text);

}  // namespace handlers
