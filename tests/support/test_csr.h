// A real key and certificate request for tests that need one before (or without) the
// installer's own generator: RSA 2048 for speed, subject CN and 1.6.9.6969 set to the id.
#pragma once

#include <string_view>

#include "libs/csr.h"

namespace testing_support {

libs::CsrKey MakeTestCsr(std::string_view machine_id);

}  // namespace testing_support
