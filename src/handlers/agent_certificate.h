// The body of an issued-certificate answer.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace handlers {

struct AgentCertificate {
  std::string CertificateID;  // "certificate_id", not used
  std::string FullChainCA;    // "full_ca_chain", the issuing chain in PEM
  std::string Certificate;    // "certificate", the machine certificate in PEM
  std::string CA;             // "ca", not used
  std::string Server;         // "server", not used
};

// Fills the record from a JSON object. Members it does not name are ignored and null leaves
// a field as it is; a named member that is not a string, or a body that is not one JSON
// object, is an error.
[[nodiscard]] zorvek::Result<AgentCertificate> DecodeAgentCertificate(std::string_view body);

}  // namespace handlers
