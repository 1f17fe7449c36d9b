/*
 * Implements an HTTP enrollment service. An agent posts its machine id and a certificate request
 * under a campaign OTP, then polls for its signed client certificate. State lives in one Service,
 * shared by pointer among the handlers and the logger. The OTP set, the poll threshold and the CA
 * are filled at mount, while the map of enrollments changes under mu from request threads.
 * HandleEnroll checks the request in a fixed order and stores an Enrollment, issuing at once when
 * no polls are required. HandleLatest answers 404 until the poll threshold is reached, then issues
 * and returns the certificate with the CA. Each refusal carries its reason in a header that the
 * logger prints.
 */
#include "tools/refservices/enroll_api.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "helpers/openssl.h"

namespace refservices {
namespace {

using helpers::BioPtr;
using helpers::EvpPkeyPtr;
using helpers::X509Ptr;
using helpers::X509ReqPtr;

// One machine's enrollment, keyed by machine id in Service::machines.
struct Enrollment {
  std::string request_pem;
  int polls = 0;            // certificate requests answered 404 so far
  std::string certificate;  // PEM once issued
  std::string certificate_id;
};

// State shared by every handler and the logger. mu guards machines, and log_mu keeps log lines
// from interleaving.
struct Service {
  std::set<std::string> otps;
  // The number of certificate polls answered 404 before issuing; a value of 0 or less issues
  // during enrollment.
  long issue_after_polls = 0;
  devca::KeyAndCert ca;
  std::mutex mu;
  std::map<std::string, Enrollment> machines;
  std::mutex log_mu;
};

// Why a request failed its checks; empty when it passed.
struct Verdict {
  // A status of 0 means the checks passed.
  int status = 0;
  std::string reason;
};

void Refuse(httplib::Response& res, int status, const std::string& reason) {
  res.status = status;
  res.set_content(reason + "\n", "text/plain");
  res.set_header("X-Refusal", reason);  // read back by the request log
}

// The UTF-8 text of the last attribute of the given type, or nullopt when there is none.
std::optional<std::string> LastEntry(X509_NAME* name, int nid_or_undef, const char* oid) {
  helpers::OpenSslDeleter<ASN1_OBJECT_free> free_obj;
  // A nid gives a built-in object from OpenSSL's table. Otherwise the OID text is parsed in
  // numeric form only, and that object is created here, so it is freed below.
  ASN1_OBJECT* obj = nid_or_undef != NID_undef ? OBJ_nid2obj(nid_or_undef) : OBJ_txt2obj(oid, 1);
  if (obj == nullptr) return std::nullopt;
  int found = -1;
  // Each search starts after the previous match, so the loop ends on the last matching entry.
  for (int i = X509_NAME_get_index_by_OBJ(name, obj, -1); i >= 0;
       i = X509_NAME_get_index_by_OBJ(name, obj, i)) {
    found = i;
  }
  if (nid_or_undef == NID_undef) free_obj(obj);
  if (found < 0) return std::nullopt;
  unsigned char* utf8 = nullptr;
  // ASN1_STRING_to_UTF8 allocates the output buffer, which is freed after it is copied into text.
  int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, found)));
  if (len < 0) return std::nullopt;
  std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return text;
}

Verdict CheckRequest(const std::string& pem, const std::string& machine_id) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509ReqPtr req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  if (!req) return {400, "csr is not a PEM certificate request"};
  EVP_PKEY* key = X509_REQ_get0_pubkey(req.get());
  // The request must be signed by the key it carries, which shows the sender holds the matching
  // private key.
  if (key == nullptr || X509_REQ_verify(req.get(), key) != 1) {
    return {400, "csr signature does not verify with its own public key"};
  }
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  // When there are several CN entries, the last one is compared.
  auto cn = LastEntry(subject, NID_commonName, nullptr);
  if (!cn || *cn != machine_id) return {400, "csr commonName does not match machine_id"};
  // The attribute with OID 1.6.9.6969 must also hold the machine id.
  auto private_id = LastEntry(subject, NID_undef, "1.6.9.6969");
  if (!private_id || *private_id != machine_id) {
    return {400, "csr attribute 1.6.9.6969 does not match machine_id"};
  }
  return {};
}

// A certificate for the request's public key, subject CN = machine id, signed by the CA.
std::optional<std::pair<std::string, std::string>> Issue(const devca::KeyAndCert& ca,
                                                         const std::string& request_pem,
                                                         const std::string& machine_id) {
  // The request, the CA key and the CA certificate are parsed from PEM again on each issuance.
  BioPtr rbio(BIO_new_mem_buf(request_pem.data(), static_cast<int>(request_pem.size())));
  X509ReqPtr req(PEM_read_bio_X509_REQ(rbio.get(), nullptr, nullptr, nullptr));
  BioPtr kbio(BIO_new_mem_buf(ca.key_pem.data(), static_cast<int>(ca.key_pem.size())));
  EvpPkeyPtr ca_key(PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr));
  BioPtr cbio(BIO_new_mem_buf(ca.cert_pem.data(), static_cast<int>(ca.cert_pem.size())));
  X509Ptr ca_cert(PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr));
  if (!req || !ca_key || !ca_cert) return std::nullopt;

  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  unsigned char serial_bytes[16];
  RAND_bytes(serial_bytes, sizeof serial_bytes);
  // Clearing the top bit keeps the 128-bit serial positive when it is encoded as an ASN.1 integer.
  serial_bytes[0] &= 0x7f;
  std::unique_ptr<BIGNUM, helpers::OpenSslDeleter<BN_free>> serial(
      BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()));
  // The certificate id handed to the agent is the serial written in hex digits.
  char* hex = BN_bn2hex(serial.get());
  std::string certificate_id = hex;
  OPENSSL_free(hex);
  // Validity runs from an hour back to a year forward.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // The subject holds only a CN set to the machine id; the request's own subject is not copied.
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(machine_id.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
  // The public key comes from the request that was checked, so the agent's private key never
  // reaches the service.
  X509_set_pubkey(cert.get(), X509_REQ_get0_pubkey(req.get()));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, ca_cert.get(), cert.get(), nullptr, nullptr, 0);
  // The extensions mark it as not a CA, allow signing and key encipherment, and limit it to client
  // authentication. Any extension OpenSSL cannot build makes the whole issuance fail.
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "CA:FALSE"},
                            std::pair{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                            std::pair{NID_ext_key_usage, "clientAuth"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) return std::nullopt;
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0) return std::nullopt;
  BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), cert.get());
  return std::pair{helpers::BioContents(out.get()), certificate_id};
}

void HandleEnroll(Service& svc, const httplib::Request& req, httplib::Response& res) {
  std::string auth = req.get_header_value("Authorization");
  // Checks run in a fixed order. A missing header, or a bare "OTP ", answers 401; an unknown OTP
  // 403; a wrong content type 415; a bad body 400.
  if (!auth.starts_with("OTP ") || auth.size() == 4) {
    return Refuse(res, 401, "missing campaign OTP: send \"Authorization: OTP <campaign OTP>\"");
  }
  if (!svc.otps.contains(auth.substr(4))) return Refuse(res, 403, "campaign OTP not recognised");
  std::string type = req.get_header_value("Content-Type");
  if (!type.starts_with("application/json")) {
    return Refuse(res, 415, "body must be application/json");
  }
  // The non-throwing parse marks bad JSON as discarded instead of raising an exception.
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object())
    return Refuse(res, 400, "body is not a JSON object");
  for (const char* key : {"machine_id", "readable_machine_id", "name", "csr"}) {
    if (!body.contains(key) || !body[key].is_string()) {
      return Refuse(res, 400, std::string("member \"") + key + "\" must be a string");
    }
  }
  // Once the four required members are found, any extra member is refused.
  if (body.size() != 4) return Refuse(res, 400, "body must hold exactly four members");
  std::string id = body["machine_id"];
  if (id.empty()) return Refuse(res, 400, "machine_id is empty");
  // The two ids are compared as JSON values, so the readable id must be exactly the same string.
  if (body["readable_machine_id"] != id) {
    return Refuse(res, 400, "readable_machine_id differs from machine_id");
  }
  std::string csr = body["csr"];
  if (Verdict v = CheckRequest(csr, id); v.status != 0) return Refuse(res, v.status, v.reason);

  Enrollment entry;
  entry.request_pem = csr;
  // With no polls required, the certificate is made now; otherwise it waits for the poll that
  // reaches the threshold.
  if (svc.issue_after_polls <= 0) {
    auto issued = Issue(svc.ca, csr, id);
    if (!issued) return Refuse(res, 500, "the development CA could not sign");
    std::tie(entry.certificate, entry.certificate_id) = *issued;
  }
  {
    // The new entry also resets the poll count and drops any certificate issued before.
    std::lock_guard lock(svc.mu);
    svc.machines[id] = std::move(entry);  // enrolling again replaces the earlier request
  }
  res.status = 201;
  res.set_content(nlohmann::json{{"machine_id", id}, {"status", "accepted"}}.dump(),
                  "application/json");
}

void HandleLatest(Service& svc, const httplib::Request& req, httplib::Response& res) {
  // The machine id is the route's first capture group.
  std::string id = req.matches[1];
  // The lock is held through issuance, so two polls for the same machine cannot both issue.
  std::lock_guard lock(svc.mu);
  auto it = svc.machines.find(id);
  if (it == svc.machines.end()) return Refuse(res, 404, "no enrollment for this machine");
  Enrollment& e = it->second;
  if (e.certificate.empty()) {
    // With issue_after_polls 2, the first two polls raise polls to 1 and then 2 and answer 404;
    // the third poll issues.
    if (e.polls < svc.issue_after_polls) {
      ++e.polls;
      return Refuse(res, 404, "certificate not issued yet");
    }
    auto issued = Issue(svc.ca, e.request_pem, id);
    if (!issued) return Refuse(res, 500, "the development CA could not sign");
    std::tie(e.certificate, e.certificate_id) = *issued;
  }
  // Both full_ca_chain and ca carry the single CA certificate, and server echoes the Host header
  // the client sent.
  nlohmann::json answer = {{"certificate_id", e.certificate_id},
                           {"full_ca_chain", svc.ca.cert_pem},
                           {"certificate", e.certificate},
                           {"ca", svc.ca.cert_pem},
                           {"server", req.get_header_value("Host")}};
  res.set_content(answer.dump(), "application/json");
}

}  // namespace

void MountEnrollmentApi(httplib::Server& server, const Options& options) {
  auto svc = std::make_shared<Service>();
  // Every --enroll-otp value is accepted, and duplicates collapse in the set.
  for (const auto& otp : options.All("enroll-otp")) svc->otps.insert(otp);
  if (svc->otps.empty()) svc->otps.insert("DEMO-OTP");
  svc->issue_after_polls = options.Number("enroll-issue-after-polls", 0);
  // This is the CA that main makes at start and writes to its CA file, so issued certificates
  // chain to that file.
  svc->ca = options.ca;

  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("Zorvek reference enrollment API\n", "text/plain");
  });
  server.Post("/agent/agent/", [svc](const httplib::Request& req, httplib::Response& res) {
    HandleEnroll(*svc, req, res);
  });
  server.Get(
      R"(/agent/agent/(.+)/certs/latest/)",
      [svc](const httplib::Request& req, httplib::Response& res) { HandleLatest(*svc, req, res); });
  // One line per request. The Authorization header is never printed, only whether it held a
  // known OTP.
  server.set_logger([svc](const httplib::Request& req, const httplib::Response& res) {
    std::string line =
        "enroll: " + req.method + " " + req.target + " -> " + std::to_string(res.status);
    if (req.method == "POST") {
      line += req.has_header("Authorization") ? " (OTP given)" : " (no OTP)";
    }
    // The reason set by Refuse is appended to the log line.
    if (res.has_header("X-Refusal")) line += ": " + res.get_header_value("X-Refusal");
    std::lock_guard lock(svc->log_mu);
    std::cerr << line << "\n";
  });
}

}  // namespace refservices
