// One check of the diagnostics tool and the report they make together: plain records.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace doctor {

enum class Outcome {
  kPass,  // the check found what the installation needs
  kFail,  // the check found a fault; the doctor ends with status 1
  kInfo,  // a finding without a verdict (a last error entry, a proxy variable)
  kSkip,  // not run, because an earlier check it depends on failed
};

struct Check {
  std::string id;    // stable key for tools: "enroll.tls", "install.task"
  std::string name;  // shown to people: "Enrollment API: TLS handshake"
  Outcome outcome = Outcome::kPass;
  std::string reason;  // plain words with the concrete detail
  // Named facts behind the reason (addresses, subject, issuer, proxy, skew), in order.
  std::vector<std::pair<std::string, std::string>> details;
};

struct Report {
  std::vector<Check> checks;
};

// "pass", "fail", "info", "skip".
const char* OutcomeName(Outcome outcome);

inline Check Make(std::string id, std::string name, Outcome outcome, std::string reason) {
  return Check{std::move(id), std::move(name), outcome, std::move(reason), {}};
}

}  // namespace doctor
