// zorvek-refservices: the enrollment API, the distribution site and the error-tracking ingest
// on loopback HTTPS, each on its own port, with a development CA made at start.
#include <openssl/pem.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "helpers/openssl.h"
#include "tools/devca/dev_ca.h"
#include "tools/refservices/dist_site.h"
#include "tools/refservices/enroll_api.h"
#include "tools/refservices/ingest.h"
#include "tools/refservices/options.h"

namespace {

// Printed for --help, and after an argument that is not in the --name=value form.
constexpr char kUsage[] =
    "usage: zorvek-refservices [--name=value ...]\n"
    "  --ca-file=PATH                 where to write the CA certificate "
    "(zorvek-refservices-ca.pem)\n"
    "  --ready-file=PATH              written once every service listens\n"
    "  --host=ADDRESS                 listening address (127.0.0.1)\n"
    "  --enroll-port=N --dist-port=N --ingest-port=N   (28443, 28444, 28445; 0 = off)\n"
    "  --enroll-otp=OTP               accepted campaign OTP, repeatable (DEMO-OTP)\n"
    "  --enroll-issue-after-polls=N   certificate polls answered 404 first (0)\n"
    "  --dist-refuse-head             HEAD of the updater answers 405\n"
    "  --dist-fail-gets=N             the first N GETs of the updater answer 503 (0)\n"
    "  --dist-wrong-length=+1|-1      HEAD announces a wrong length\n"
    "  --dist-file=PATH               serve this file as the updater\n"
    "  --dist-channel=NAME            update channel in the updater's path (quality)\n"
    "  --ingest-project=N --ingest-key=KEY   the project and public key accepted (42, "
    "0123456789abcdef0123456789abcdef)\n"
    "  --ingest-record=PATH           append each received event as one JSON line\n"
    "  --ingest-delay-ms=N --ingest-status=N   answer late, or with this status (0, 200)\n";

// Writes beside the target and renames, so a reader never sees half a file.
bool WriteFileWhole(const std::string& path, const std::string& text) {
  // The temporary file sits beside the target, so the rename stays within one file system. The
  // stream closes at the end of this block, before the rename.
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // A failed write returns before the rename, so the target stays untouched.
    if (!out) return false;
  }
  std::error_code ec;
  // rename replaces a target that already exists.
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

// The Date header of an answer, "Tue, 16 Dec 2026 09:21:20 GMT".
std::string HttpDate() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[64];
  // %a and %b give English names in the C locale, which the program never changes.
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  refservices::Options options;
  // Repeated names collect their values in order, and readers such as the dist parser take the
  // last one.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    // A bare switch (--dist-refuse-head) means --name=true.
    if (arg.starts_with("--") && arg.size() > 2 && arg.find('=') == std::string::npos) {
      arg += "=true";
    }
    auto eq = arg.find('=');
    // Rejects arguments that do not start with --, and also --=x, whose name would be empty (eq ==
    // 2). For example, --dist-fail-gets=2 stores "2" under dist-fail-gets.
    if (!arg.starts_with("--") || eq == std::string::npos || eq == 2) {
      std::cerr << "zorvek-refservices: expected --name=value, got \"" << arg << "\"\n" << kUsage;
      return 2;
    }
    options.values[arg.substr(2, eq - 2)].push_back(arg.substr(eq + 1));
  }

  // The CA and the server certificate are made fresh on every start.
  auto ca = devca::MakeCa("Zorvek Reference CA");
  if (!ca) {
    std::cerr << "zorvek-refservices: " << ca.error().text << "\n";
    return 1;
  }
  // The server certificate covers localhost and the two loopback addresses.
  auto tls = devca::MakeServerCert(*ca, "localhost", {"localhost"});
  if (!tls) {
    std::cerr << "zorvek-refservices: " << tls.error().text << "\n";
    return 1;
  }
  options.ca = *ca;
  std::string ca_file = options.Get("ca-file", "zorvek-refservices-ca.pem");
  // The CA file is written before any service listens, so a client that sees the ready file can
  // already read it.
  if (!WriteFileWhole(ca_file, ca->cert_pem)) {
    std::cerr << "zorvek-refservices: cannot write the CA file " << ca_file << "\n";
    return 1;
  }

  // The TLS key and certificate are parsed once here and passed to every server.
  helpers::BioPtr kbio(BIO_new_mem_buf(tls->key_pem.data(), static_cast<int>(tls->key_pem.size())));
  helpers::EvpPkeyPtr key(PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr));
  helpers::BioPtr cbio(
      BIO_new_mem_buf(tls->cert_pem.data(), static_cast<int>(tls->cert_pem.size())));
  helpers::X509Ptr cert(PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr));

  struct Service {
    const char* name;
    long port;
    void (*mount)(httplib::Server&, const refservices::Options&);
  };
  // A port of 0 leaves that service off.
  const Service services[] = {
      {"enroll", options.Number("enroll-port", 28443), refservices::MountEnrollmentApi},
      {"dist", options.Number("dist-port", 28444), refservices::MountDistributionSite},
      {"ingest", options.Number("ingest-port", 28445), refservices::MountIngest},
  };
  const std::string host = options.Get("host", "127.0.0.1");
  std::vector<std::unique_ptr<httplib::SSLServer>> servers;
  std::string ready;
  for (const auto& s : services) {
    if (s.port == 0) continue;
    auto server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
    if (!server->is_valid()) {
      std::cerr << "zorvek-refservices: TLS set-up failed for " << s.name << "\n";
      return 1;
    }
    // Each answer goes out at once: without it a keep-alive answer written in two pieces
    // waits for the client's delayed acknowledgement (about 40 ms) before its second piece.
    server->set_tcp_nodelay(true);
    // Mounting registers the routes and the logger; a bad dist option ends the program here with
    // status 2.
    s.mount(*server, options);
    // Every answer carries a Date header, as a real server's does; clients compare clocks.
    server->set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
      if (!res.has_header("Date")) res.set_header("Date", HttpDate());
    });
    // Every port is bound before any server listens, so a port conflict ends the program before
    // anything is served.
    if (!server->bind_to_port(host, static_cast<int>(s.port))) {
      std::cerr << "zorvek-refservices: cannot listen on " << host << ":" << s.port << " ("
                << s.name << ")\n";
      return 1;
    }
    std::cerr << "zorvek-refservices: " << s.name << " on https://localhost:" << s.port << "\n";
    // The ready file lists one name=port line per bound service.
    ready += std::string(s.name) + "=" + std::to_string(s.port) + "\n";
    servers.push_back(std::move(server));
  }
  std::vector<std::thread> threads;
  for (auto& server : servers) {
    // Each server listens on its own thread. The lambda holds a reference into servers, which does
    // not change after the loop above.
    threads.emplace_back([&server] { server->listen_after_bind(); });
  }
  // The ready file is written after every port is bound, so connections made once it appears are
  // queued instead of refused.
  if (std::string ready_file = options.Get("ready-file"); !ready_file.empty()) {
    if (!WriteFileWhole(ready_file, ready)) {
      std::cerr << "zorvek-refservices: cannot write the ready file " << ready_file << "\n";
      return 1;
    }
  }
  // Joining keeps main, and the servers it owns, alive while they run.
  for (auto& t : threads) t.join();
  return 0;
}
