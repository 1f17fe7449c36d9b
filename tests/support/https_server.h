// A real HTTPS server on loopback for client tests. Its certificate for "localhost" comes
// from a test CA that clients trust through SSL_CERT_FILE, never by turning checks off.
#pragma once

#include <httplib.h>

#include <string>
#include <thread>

#include "test_machine.h"

namespace testing_support {

// The process-wide test CA: its PEM file path (SSL_CERT_FILE points there once any server
// has started), and the CA and "localhost" key/certificate PEMs.
struct TestPki {
  std::string ca_file;
  std::string ca_key_pem, ca_cert_pem;
  std::string server_key_pem, server_cert_pem;
};
const TestPki& GetTestPki();

class HttpsServer {
 public:
  HttpsServer();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Register handlers on server() before Start().
  httplib::SSLServer& server() { return *server_; }
  // Binds 127.0.0.1 on a free port and serves in a background thread.
  void Start();
  // Binds 127.0.0.1 on the given port (the fixed ports of the test build settings); throws
  // when the port is taken.
  void StartOnPort(int port);
  int port() const { return port_; }
  // "https://localhost:<port>", no trailing slash.
  std::string BaseUrl() const;

 private:
  void Serve();
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace testing_support
