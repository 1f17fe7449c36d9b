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
// The downloaded updater must carry an Authenticode signature that Windows trusts (true
// unless the build turned the check off for an unsigned updater) ...
extern const bool UPDATER_SIGNATURE_CHECK;
// ... and, when not empty, come from this signer (the certificate's subject name).
extern const std::string_view UPDATER_PUBLISHER;
// ... and, when not empty, be signed with one of these certificates: SHA-256 thumbprints of
// the signer certificate, 64 lower-case hex digits each, separated by ";".
extern const std::string_view UPDATER_THUMBPRINTS;

}  // namespace environments
