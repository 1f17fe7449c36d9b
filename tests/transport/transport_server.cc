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
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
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
        << "h2 " << h2.port() << "\n";
    out.close();
    std::filesystem::rename(partial, info);
  }
  while (!g_stop) std::this_thread::sleep_for(50ms);
  return 0;
}
