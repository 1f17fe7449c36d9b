// Build settings, fixed when the installer is built (see the CMake cache variables
// ZORVEK_*). Each installer links exactly one generated definition of them.
#pragma once

#include <string_view>

namespace environments {

extern const std::string_view AGENT_SHORT_SHA;    // version text
extern const std::string_view ENVIRONMENT;        // "LOCAL" switches error tracking off
extern const std::string_view UPDATE_CHANNEL;     // "quality"
extern const std::string_view ENROLL_API_URL;     // https://host, no trailing slash
extern const std::string_view DIST_URL;           // https://host/, one trailing slash
extern const std::string_view SENTRY_DSN;         // error-tracking DSN
extern const std::string_view SERVICE_DESK_EMAIL;  // plain ASCII

}  // namespace environments
