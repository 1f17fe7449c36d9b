/*
 * Serves HTTPS on the loopback address for tests, using a certificate chain built once per
 * process. GetTestPki makes a CA and a localhost server certificate with devca, writes the CA PEM
 * to a temporary file, and points SSL_CERT_FILE at it. HttpsServer loads the server key and
 * certificate from memory into an httplib SSLServer. Start or StartOnPort then binds the server
 * and runs it on its own thread, and BaseUrl reports the bound port. The destructor stops the
 * server and joins the thread.
 */
#include "https_server.h"

#include <openssl/pem.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "helpers/openssl.h"
#include "tools/devca/dev_ca.h"

namespace testing_support {

const TestPki& GetTestPki() {
  static TestPki pki;
  static std::once_flag once;
  std::call_once(once, [] {
    auto ca = devca::MakeCa("Zorvek Test CA");
    if (!ca) throw std::runtime_error(ca.error().text);
    auto server = devca::MakeServerCert(*ca, "localhost", {"localhost"});
    if (!server) throw std::runtime_error(server.error().text);
    pki.ca_key_pem = ca->key_pem;
    pki.ca_cert_pem = ca->cert_pem;
    pki.server_key_pem = server->key_pem;
    pki.server_cert_pem = server->cert_pem;
    // Static, so the CA file outlives this lambda and stays for the whole process.
    static TempDir dir;
    pki.ca_file = (dir.path() / "test-ca.pem").string();
    std::ofstream(pki.ca_file) << pki.ca_cert_pem;
  });
  ::setenv("SSL_CERT_FILE", pki.ca_file.c_str(), 1);
  return pki;
}

HttpsServer::HttpsServer() {
  const TestPki& pki = GetTestPki();
  helpers::BioPtr kbio(BIO_new_mem_buf(pki.server_key_pem.data(),
                                       static_cast<int>(pki.server_key_pem.size())));
  helpers::EvpPkeyPtr key(PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr));
  helpers::BioPtr cbio(BIO_new_mem_buf(pki.server_cert_pem.data(),
                                       static_cast<int>(pki.server_cert_pem.size())));
  helpers::X509Ptr cert(PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr));
  server_ = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  if (!server_->is_valid()) throw std::runtime_error("test HTTPS server is not valid");
}

void HttpsServer::Start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind the test HTTPS server");
  Serve();
}

void HttpsServer::StartOnPort(int port) {
  if (!server_->bind_to_port("127.0.0.1", port)) {
    throw std::runtime_error("cannot bind the test HTTPS server to port " + std::to_string(port));
  }
  port_ = port;
  Serve();
}

void HttpsServer::Serve() {
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits up to 500 × 2 ms = 1 s for the listener to run, and returns without error if it never
  // does.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

HttpsServer::~HttpsServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttpsServer::BaseUrl() const {
  // "localhost" matches the name the server certificate was issued for.
  return "https://localhost:" + std::to_string(port_);
}

}  // namespace testing_support
