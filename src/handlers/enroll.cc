// The enrollment step: key and request, the submission to the enrollment service, and the
// request and key files once the service accepted.
#include "handlers/enroll.h"

#include "environments/environments.h"
#include "handlers/install.h"
#include "handlers/submission.h"
#include "libs/json_text.h"
#include "libs/paths.h"
#include "platform/platform.h"

namespace handlers {
namespace {

constexpr unsigned kOrdinaryMode = 0777;
constexpr unsigned kPrivateMode = 0600;

// The OTP travels in a header line: a control character (tab aside) would end or split it.
bool FitsInHeader(std::string_view otp) {
  for (unsigned char c : otp) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::string EncodeSubmission(const AgentSubmission& submission) {
  std::string out = "{\"machine_id\":";
  libs::AppendJsonString(out, submission.MachineID);
  out += ",\"readable_machine_id\":";
  libs::AppendJsonString(out, submission.ReadableMachineID);
  out += ",\"name\":";
  libs::AppendJsonString(out, submission.Name);
  out += ",\"csr\":";
  libs::AppendJsonString(out, submission.CSR);
  out += '}';
  return out;
}

zorvek::Status EnrollMachine(const libs::AgentState& state, std::string_view otp) {
  return EnrollMachine(state, otp, EnrollOptions{});
}

zorvek::Status EnrollMachine(const libs::AgentState& state, std::string_view otp,
                             const EnrollOptions& options) {
  const std::string csr_path = libs::JoinPath(libs::kDataDir, "agent.csr");
  const std::string key_path = libs::JoinPath(libs::kDataDir, "agent.key");
  const std::string pem_path = libs::JoinPath(libs::kDataDir, "agent.pem");
  const std::string ca_path = libs::JoinPath(libs::kDataDir, "agent.ca");

  // Checked before anything is sent; the text never repeats the OTP itself.
  if (!FitsInHeader(otp)) {
    return zorvek::Fail("the campaign OTP holds a control character and cannot be sent");
  }

  auto made =
      options.make_csr ? options.make_csr(state.MachineID) : libs::CreateCSRKEY(state.MachineID);
  if (!made) return std::unexpected(made.error());

  AgentSubmission submission{state.MachineID, state.MachineID, state.Name, made->csr_pem};
  helpers::HttpRequest request;
  request.method = "POST";
  request.url =
      (options.base_url.empty() ? std::string(environments::ENROLL_API_URL) : options.base_url) +
      "/agent/agent/";
  request.headers = {"Authorization: OTP " + std::string(otp), "Content-Type: application/json"};
  request.body = EncodeSubmission(submission);

  auto answer = helpers::Send(options.client, request);
  if (!answer) return std::unexpected(answer.error());

  if (answer->status < 200 || answer->status > 300) {
    return zorvek::Fail("Received a not valid return code from enroll service: " +
                        helpers::TrimSpace(answer->body));
  }
  // agent.pem and agent.ca, when present, certify the agent.key beside them: the previous
  // certificate goes before the new key comes, so that no step, interrupted or failed,
  // leaves a certificate beside a key it does not certify.
  for (const std::string& previous : {pem_path, ca_path}) {
    if (auto removed = libs::RemoveIfPresent(previous); !removed) return removed;
  }
  if (auto written = platform::WriteFileAtomic(csr_path, made->csr_pem, kOrdinaryMode); !written) {
    return written;
  }
  return platform::WriteFileAtomic(key_path, made->key_pem, kPrivateMode,
                                   platform::Access::kPrivate);
}

}  // namespace handlers
