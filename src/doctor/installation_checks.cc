/*
 * Builds the installation checks from files in the data and program directories: the state record,
 * the four enrollment files, whether the request and certificate carry the key's public key, the
 * certificate's validity window, and the updater with its optional signature.
 * CheckStateAndCertificates reads each of the four files once into a local table and feeds the
 * later checks from it, so a file missing at the start turns the dependent checks into skips
 * rather than further failures. Each check starts as a pass with an empty reason and is lowered as
 * faults are found, and the checks are returned in a fixed order.
 */
#include "doctor/installation_checks.h"

#include <openssl/asn1.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>

#include "environments/environments.h"
#include "helpers/openssl.h"
#include "libs/cert_check.h"
#include "libs/cert_identity.h"
#include "libs/paths.h"
#include "libs/request_check.h"
#include "libs/state.h"
#include "platform/platform.h"

namespace doctor {
namespace {

// Built once at static initialisation; the table in CheckStateAndCertificates lists these four
// paths in this order, and its indexes 0 to 2 below depend on it.
const std::string kKey = libs::JoinPath(libs::kDataDir, "agent.key");
const std::string kCsr = libs::JoinPath(libs::kDataDir, "agent.csr");
const std::string kPem = libs::JoinPath(libs::kDataDir, "agent.pem");
const std::string kCa = libs::JoinPath(libs::kDataDir, "agent.ca");

// tm_year counts from 1900 and tm_mon from 0, so a tm_mon of 0 prints as month 01; a null pointer
// or a time OpenSSL cannot convert gives "?" instead of a timestamp.
std::string Rfc3339(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The raw read only tells "no state file at all" apart from "a file LoadState cannot decode"; the
// bytes themselves are not used further.
Check StateCheck() {
  const std::string path = libs::JoinPath(libs::kDataDir, libs::kStateFileName);
  Check check = Make("install.state", "Machine state", Outcome::kPass, "");
  check.details.emplace_back("path", path);
  auto bytes = platform::ReadWholeFile(path);
  if (!bytes) {
    check.outcome = Outcome::kFail;
    check.reason = "cannot read the state file (never enrolled?): " + bytes.error().text;
    return check;
  }
  auto state = libs::LoadState();
  if (!state) {
    check.outcome = Outcome::kFail;
    check.reason = "the state file cannot be decoded: " + state.error().text;
    return check;
  }
  // With MachineID "m1", Enabled true, Name "pc" and channel "stable" the summary reads "{m1 true
  // pc stable}"; empty fields leave doubled spaces.
  const libs::AgentState& s = *state;
  // The same form as the installer's -show-info.
  std::string shown = "{" + s.MachineID + " " + (s.Enabled ? "true" : "false") + " " + s.Name +
                      " " + s.UpdateChannel + "}";
  check.details.emplace_back("MachineID", s.MachineID);
  check.details.emplace_back("Enabled", s.Enabled ? "true" : "false");
  check.details.emplace_back("Name", s.Name);
  check.details.emplace_back("UpdateChannel", s.UpdateChannel);
  // The identifier is tested before Enabled, so a record lacking both reports the missing
  // identifier.
  if (s.MachineID.empty()) {
    check.outcome = Outcome::kFail;
    check.reason = "no machine identifier stored: " + shown;
  } else if (!s.Enabled) {
    check.outcome = Outcome::kFail;
    check.reason = "enrolled but not activated (the certificate was not issued yet): " + shown;
  } else {
    check.reason = shown;
  }
  return check;
}

}  // namespace

std::vector<Check> CheckStateAndCertificates(const InstallationOptions& options) {
  std::vector<Check> out;
  out.push_back(StateCheck());

  // Pairs each path with its one read result, which then serves install.files, install.key_match
  // and install.certificate alike.
  struct Loaded {
    const std::string* path;
    zorvek::Result<std::string> bytes;
  };
  Loaded files[] = {{&kKey, platform::ReadWholeFile(kKey)},
                    {&kCsr, platform::ReadWholeFile(kCsr)},
                    {&kPem, platform::ReadWholeFile(kPem)},
                    {&kCa, platform::ReadWholeFile(kCa)}};
  Check present = Make("install.files", "Key, request and certificate files", Outcome::kPass, "");
  std::string missing;
  for (const Loaded& f : files) {
    present.details.emplace_back(
        *f.path,
        f.bytes ? "present, " + std::to_string(f.bytes->size()) + " bytes" : f.bytes.error().text);
    // Error texts are joined with "; ", so two unreadable files give "first error; second error".
    if (!f.bytes) missing += (missing.empty() ? "" : "; ") + f.bytes.error().text;
  }
  if (missing.empty()) {
    present.reason = "agent.key, agent.csr, agent.pem and agent.ca are present";
  } else {
    present.outcome = Outcome::kFail;
    present.reason = "missing or unreadable: " + missing;
  }
  out.push_back(std::move(present));

  const auto& key = files[0].bytes;
  const auto& csr = files[1].bytes;
  const auto& pem = files[2].bytes;
  Check match =
      Make("install.key_match", "Key, request and certificate belong together", Outcome::kPass, "");
  // agent.ca plays no part in the comparison, so only a missing key, request or certificate skips
  // it.
  if (!key || !csr || !pem) {
    match.outcome = Outcome::kSkip;
    match.reason = "not compared: a file is missing";
  } else {
    auto request_ok = libs::RequestMatchesKey(*csr, *key);
    auto cert_ok = libs::CertificateMatchesKey(*pem, *key);
    std::string faults;
    // Each comparison has two fault forms: an error result when the file cannot be read as a
    // request or certificate, and a successful false when it is readable but made for another key.
    // Both comparisons run, so one report names the faults of both files.
    if (!request_ok) {
      faults += "agent.csr: " + request_ok.error().text;
    } else if (!*request_ok) {
      faults += "agent.csr was made for a different key than agent.key";
    }
    if (!cert_ok) {
      faults += (faults.empty() ? "" : "; ") + ("agent.pem: " + cert_ok.error().text);
    } else if (!*cert_ok) {
      faults += std::string(faults.empty() ? "" : "; ") +
                "certificate does not match the key: agent.pem was issued for a different key "
                "than agent.key";
    }
    if (faults.empty()) {
      match.reason = "agent.csr and agent.pem carry the public key of agent.key";
    } else {
      match.outcome = Outcome::kFail;
      match.reason = faults;
    }
  }
  out.push_back(std::move(match));

  Check cert = Make("install.certificate", "Agent certificate", Outcome::kPass, "");
  // Without agent.pem the list ends with this skip, so install.certificate is the last entry on
  // every path.
  if (!pem) {
    cert.outcome = Outcome::kSkip;
    cert.reason = "not read: agent.pem is missing";
    out.push_back(std::move(cert));
    return out;
  }
  helpers::BioPtr bio = helpers::MemoryBio(*pem);
  // A failed memory BIO leaves x509 null and lands in the same failure as a file holding no PEM
  // certificate.
  helpers::X509Ptr x509(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!x509) {
    cert.outcome = Outcome::kFail;
    cert.reason = "agent.pem holds no readable certificate: " +
                  helpers::OpenSslErrorText("no PEM certificate");
    out.push_back(std::move(cert));
    return out;
  }
  // The common name comes from GetOrvantaIDFromCert, not from the x509 parsed here; when it fails,
  // its error text is shown in parentheses instead.
  auto id = libs::GetOrvantaIDFromCert();
  const std::string cn = id ? *id : "(" + id.error().text + ")";
  const std::string from = Rfc3339(X509_get0_notBefore(x509.get()));
  const std::string until = Rfc3339(X509_get0_notAfter(x509.get()));
  cert.details.emplace_back("common_name", cn);
  cert.details.emplace_back("not_before", from);
  cert.details.emplace_back("not_after", until);
  // options.now lets a caller fix the current time. X509_cmp_time is positive when the certificate
  // time lies after now and negative when before, so a notBefore in the future fails as not yet
  // valid and a notAfter in the past fails as expired.
  std::time_t now = std::chrono::system_clock::to_time_t(options.now());
  const std::string summary = "CN " + cn + ", valid " + from + " to " + until;
  if (X509_cmp_time(X509_get0_notBefore(x509.get()), &now) > 0) {
    cert.outcome = Outcome::kFail;
    cert.reason = "not yet valid: " + summary;
  } else if (X509_cmp_time(X509_get0_notAfter(x509.get()), &now) < 0) {
    cert.outcome = Outcome::kFail;
    cert.reason = "expired: " + summary;
  } else {
    cert.reason = summary;
  }
  out.push_back(std::move(cert));
  return out;
}

Check CheckUpdater(const InstallationOptions& options) {
  const std::string path = libs::JoinPath(libs::kProgramDir, "zorvekagent-updater.exe");
  Check check = Make("install.updater", "Updater", Outcome::kPass, "");
  check.details.emplace_back("path", path);
  // The updater is found by listing the program directory, which also gives its size; a failed
  // listing leaves entry null and its error text is appended to the missing reason. An entry of
  // that name that is a directory counts as missing.
  auto listing = platform::ListDirectory(libs::kProgramDir);
  const platform::DirectoryEntry* entry = nullptr;
  if (listing) {
    for (const auto& e : *listing) {
      if (e.name == "zorvekagent-updater.exe") entry = &e;
    }
  }
  if (entry == nullptr || entry->directory) {
    check.outcome = Outcome::kFail;
    check.reason =
        "missing: " + path + (listing ? std::string() : " (" + listing.error().text + ")");
    return check;
  }
  check.details.emplace_back("size", std::to_string(entry->size));
  std::string words = path + ", " + std::to_string(entry->size) + " bytes";
  // The signature is verified only when both the caller and the build ask for it; otherwise the
  // check passes with that noted in the reason.
  if (!options.check_signature || !environments::UPDATER_SIGNATURE_CHECK) {
    check.reason = words + "; signature not required by this build";
    return check;
  }
  auto signature = platform::VerifyExecutableSignature(path, environments::UPDATER_PUBLISHER);
  if (!signature) {
    check.outcome = Outcome::kFail;
    check.reason = words + "; signature not valid: " + signature.error().text;
    return check;
  }
  check.details.emplace_back("signature", "valid");
  check.reason = words + "; signature valid";
  return check;
}

}  // namespace doctor
