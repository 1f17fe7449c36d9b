// The far side of the client's table of transport outcomes: one program that serves every
// case on loopback, so that the same table runs against the Linux build here and against the
// Windows build under Wine (which shares this machine's loopback). It writes one
// "<name> <value>" line per endpoint to the info file once all of them listen, and serves
// until it is terminated.
//   transport_server --info=FILE
// Endpoints (ports on 127.0.0.1; the certificates are for "localhost"):
//   ca        the test CA file that clients trust
//   https     HTTP/1.1 over TLS: /status/N, /hop/N (N redirects), /to-http (a redirect to
//             clear text), /stall-body (200, the body never comes), /cut-body (the
//             connection closes inside the announced body), POST /echo (201)
//   silent    accepts TCP and never answers the TLS handshake
//   garbage   completes the TLS handshake, then answers with bytes that are not HTTP
//   refused   nothing listens
//   foreign   HTTPS with a certificate from a CA nobody trusts
//   h2        HTTP/2 only (ALPN "h2", nghttpd), serving "/" (empty when nghttpd is missing)
//   crl-offline  HTTPS whose certificate names a revocation list nobody serves
//   revoked   HTTPS whose certificate is listed in the revocation list it names (served over
//             plain HTTP on loopback)
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "helpers/openssl.h"
#include "https_server.h"
#include "loopback.h"
#include "tools/devca/dev_ca.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace ts = testing_support;

std::atomic<bool> g_stop = false;

void OnSignal(int) { g_stop = true; }

// A TLS listener that answers every request with bytes that are not HTTP at all.
class GarbageServer {
 public:
  GarbageServer(const std::string& key_pem, const std::string& cert_pem) {
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    helpers::BioPtr kbio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
    helpers::EvpPkeyPtr key(PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr));
    helpers::BioPtr cbio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
    helpers::X509Ptr cert(PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr));
    SSL_CTX_use_certificate(ctx_.get(), cert.get());
    SSL_CTX_use_PrivateKey(ctx_.get(), key.get());
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { Serve(); });
  }
  ~GarbageServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      std::thread([this, conn] { Answer(conn); }).detach();
    }
  }
  void Answer(int conn) {
    timeval tv{5, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_.get());
    SSL_set_fd(ssl, conn);
    if (SSL_accept(ssl) == 1) {
      char buffer[4096];
      (void)SSL_read(ssl, buffer, sizeof buffer);  // the request, or its first part
      static const char kNotHttp[] = "THIS IS NOT HTTP AT ALL\r\n\r\nnor is this\r\n";
      SSL_write(ssl, kNotHttp, sizeof kNotHttp - 1);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(conn);
  }
  struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// nghttpd serving a small document root over HTTP/2 with TLS (ALPN "h2" only).
class Http2Server {
 public:
  Http2Server(const std::filesystem::path& dir, const ts::TestPki& pki) {
    std::filesystem::create_directories(dir / "htdocs");
    std::ofstream(dir / "htdocs" / "index.html") << "over h2\n";
    std::ofstream(dir / "server.key") << pki.server_key_pem;
    std::ofstream(dir / "server.pem") << pki.server_cert_pem;
    port_ = ts::FreePort();
    std::string port = std::to_string(port_);
    std::string htdocs = "--htdocs=" + (dir / "htdocs").string();
    std::string key = (dir / "server.key").string(), cert = (dir / "server.pem").string();
    const char* program = nullptr;
    for (const char* p : {"/usr/sbin/nghttpd", "/usr/bin/nghttpd"}) {
      if (::access(p, X_OK) == 0) program = p;
    }
    if (program == nullptr) return;
    const char* argv[] = {"nghttpd",   "--address=127.0.0.1", htdocs.c_str(), port.c_str(),
                          key.c_str(), cert.c_str(),          nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, program, &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; pid_ > 0 && i < 500 && !Listening(); ++i) std::this_thread::sleep_for(10ms);
  }
  ~Http2Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  // The port, or 0 when nghttpd is not there.
  int port() const { return pid_ > 0 && Listening() ? port_ : 0; }

 private:
  bool Listening() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }
  int port_ = 0;
  pid_t pid_ = -1;
};

// A "localhost" certificate from the test CA that names `crl_url` as its revocation list.
devca::KeyAndCert CertWithCrlPoint(const ts::TestPki& pki, const std::string& crl_url,
                                   long serial) {
  helpers::BioPtr kbio(
      BIO_new_mem_buf(pki.ca_key_pem.data(), static_cast<int>(pki.ca_key_pem.size())));
  helpers::EvpPkeyPtr ca_key(PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr));
  helpers::BioPtr cbio(
      BIO_new_mem_buf(pki.ca_cert_pem.data(), static_cast<int>(pki.ca_cert_pem.size())));
  helpers::X509Ptr ca(PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr));
  helpers::EvpPkeyPtr key(EVP_RSA_gen(2048));
  helpers::X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  X509_set_pubkey(cert.get(), key.get());
  std::string crl_point = "URI:" + crl_url;
  for (auto [nid, value] :
       {std::pair<int, const char*>{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
        {NID_basic_constraints, "critical,CA:FALSE"},
        {NID_ext_key_usage, "serverAuth"},
        {NID_crl_distribution_points, crl_point.c_str()}}) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, ca.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert.get(), ca_key.get(), EVP_sha256());
  devca::KeyAndCert out;
  helpers::BioPtr kout(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(kout.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = helpers::BioContents(kout.get());
  helpers::BioPtr cout(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cout.get(), cert.get());
  out.cert_pem = helpers::BioContents(cout.get());
  return out;
}

// The test CA's revocation list (DER) with one revoked serial number.
std::string RevocationList(const ts::TestPki& pki, long revoked_serial) {
  helpers::BioPtr kbio(
      BIO_new_mem_buf(pki.ca_key_pem.data(), static_cast<int>(pki.ca_key_pem.size())));
  helpers::EvpPkeyPtr ca_key(PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr));
  helpers::BioPtr cbio(
      BIO_new_mem_buf(pki.ca_cert_pem.data(), static_cast<int>(pki.ca_cert_pem.size())));
  helpers::X509Ptr ca(PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr));
  struct CrlFree {
    void operator()(X509_CRL* c) const { X509_CRL_free(c); }
  };
  std::unique_ptr<X509_CRL, CrlFree> crl(X509_CRL_new());
  X509_CRL_set_version(crl.get(), 1);
  X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca.get()));
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> last(X509_gmtime_adj(nullptr, -3600),
                                                             &ASN1_TIME_free);
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> next(X509_gmtime_adj(nullptr, 86400),
                                                             &ASN1_TIME_free);
  X509_CRL_set1_lastUpdate(crl.get(), last.get());
  X509_CRL_set1_nextUpdate(crl.get(), next.get());
  X509_REVOKED* revoked = X509_REVOKED_new();
  ASN1_INTEGER* serial = ASN1_INTEGER_new();
  ASN1_INTEGER_set(serial, revoked_serial);
  X509_REVOKED_set_serialNumber(revoked, serial);
  ASN1_INTEGER_free(serial);
  X509_REVOKED_set_revocationDate(revoked, last.get());
  X509_CRL_add0_revoked(crl.get(), revoked);
  X509_CRL_sort(crl.get());
  X509_CRL_sign(crl.get(), ca_key.get(), EVP_sha256());
  unsigned char* der = nullptr;
  int n = i2d_X509_CRL(crl.get(), &der);
  std::string out(reinterpret_cast<char*>(der), n > 0 ? n : 0);
  OPENSSL_free(der);
  return out;
}

void AddRoutes(ts::HttpsServer& https) {
  httplib::SSLServer& server = https.server();
  server.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_content("  reason text \n", "text/plain");
  });
  server.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int left = std::stoi(req.matches[1]);
    if (left == 0) {
      res.set_content("arrived", "text/plain");
    } else {
      res.set_redirect("/hop/" + std::to_string(left - 1), 302);
    }
  });
  server.Get("/to-http", [&https](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://localhost:" + std::to_string(https.port()) + "/status/200", 302);
  });
  server.Get("/stall-body", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(64, "text/plain", [](size_t, size_t, httplib::DataSink&) {
      for (int i = 0; i < 100 && !g_stop; ++i) std::this_thread::sleep_for(50ms);
      return false;  // the body never comes; the connection closes after 5 s
    });
  });
  server.Get("/cut-body", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100, "text/plain", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;  // 10 of the 100 announced bytes, then the end
      sink.write("0123456789", 10);
      return true;
    });
  });
  server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_content(req.body, "text/plain");
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::string info;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("--info=")) info = arg.substr(7);
  }
  if (info.empty()) {
    std::cerr << "usage: transport_server --info=FILE\n";
    return 2;
  }
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGPIPE, SIG_IGN);

  const ts::TestPki& pki = ts::GetTestPki();
  ts::TempDir dir;
  std::filesystem::copy_file(pki.ca_file, dir.path() / "ca.pem");

  ts::HttpsServer https;
  ts::SilentListener silent;
  GarbageServer garbage(pki.server_key_pem, pki.server_cert_pem);
  auto other_ca = devca::MakeCa("Nobody Trusts This CA");
  if (!other_ca) return 1;
  auto foreign_cert = devca::MakeServerCert(*other_ca, "localhost", {"localhost"});
  if (!foreign_cert) return 1;
  ts::CustomHttpsServer foreign(foreign_cert->key_pem, foreign_cert->cert_pem);
  foreign.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("must not be reached", "text/plain");
  });
  foreign.Start();
  Http2Server h2(dir.path() / "h2", pki);

  // Revocation: one certificate names a list nobody serves, another one a list (served here
  // over plain HTTP, as lists are) that revokes it.
  const long kRevokedSerial = 0x7e40;
  httplib::Server crl_site;
  std::string crl = RevocationList(pki, kRevokedSerial);
  crl_site.Get("/test-ca.crl", [&crl](const httplib::Request&, httplib::Response& res) {
    res.set_content(crl, "application/pkix-crl");
  });
  int crl_port = crl_site.bind_to_any_port("127.0.0.1");
  std::thread crl_thread([&crl_site] { crl_site.listen_after_bind(); });
  auto offline_cert = CertWithCrlPoint(
      pki, "http://127.0.0.1:" + std::to_string(ts::FreePort()) + "/test-ca.crl", 0x7e41);
  auto revoked_cert = CertWithCrlPoint(
      pki, "http://127.0.0.1:" + std::to_string(crl_port) + "/test-ca.crl", kRevokedSerial);
  ts::CustomHttpsServer crl_offline(offline_cert.key_pem, offline_cert.cert_pem);
  ts::CustomHttpsServer revoked(revoked_cert.key_pem, revoked_cert.cert_pem);
  for (auto* server : {&crl_offline, &revoked}) {
    server->server().Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("reached", "text/plain");
    });
    server->Start();
  }
  AddRoutes(https);
  https.Start();

  {
    std::string partial = info + ".part";
    std::ofstream out(partial);
    out << "ca " << (dir.path() / "ca.pem").string() << "\n"
        << "https " << https.port() << "\n"
        << "silent " << silent.port() << "\n"
        << "garbage " << garbage.port() << "\n"
        << "refused " << ts::FreePort() << "\n"
        << "foreign " << foreign.port() << "\n"
        << "h2 " << h2.port() << "\n"
        << "crl-offline " << crl_offline.port() << "\n"
        << "revoked " << revoked.port() << "\n";
    out.close();
    std::filesystem::rename(partial, info);
  }
  while (!g_stop) std::this_thread::sleep_for(50ms);
  crl_site.stop();
  crl_thread.join();
  return 0;
}
