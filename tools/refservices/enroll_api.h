// The reference enrollment API: campaign OTPs, request checks, and a development CA that
// issues the agent certificate at once or after some polls.
#pragma once

#include <httplib.h>

#include "tools/refservices/options.h"

namespace refservices {

// Options: --enroll-otp=OTP (repeatable; "DEMO-OTP" when none is given),
// --enroll-issue-after-polls=N (default 0: issued with the enrollment).
void MountEnrollmentApi(httplib::Server& server, const Options& options);

}  // namespace refservices
