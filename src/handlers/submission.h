// The body of the enrollment request.
#pragma once

#include <string>

namespace handlers {

struct AgentSubmission {
  std::string MachineID;          // "machine_id"
  std::string ReadableMachineID;  // "readable_machine_id", the same identifier
  std::string Name;               // "name", the host name
  std::string CSR;                // "csr", the request PEM
};

// Compact JSON with the members in field order, no spaces and no line feed at the end.
std::string EncodeSubmission(const AgentSubmission& submission);

}  // namespace handlers
