// Loopback helpers for client tests: a free port, a listener that never speaks, an HTTPS
// server with a certificate of our choice, and a real forward proxy (tinyproxy).
#pragma once

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "test_machine.h"

namespace testing_support {

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
int FreePort();

// Accepts TCP connections (the kernel completes them) and never sends a byte.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// An HTTPS server on 127.0.0.1 presenting the given key and certificate (PEM).
class CustomHttpsServer {
 public:
  CustomHttpsServer(const std::string& key_pem, const std::string& cert_pem);
  ~CustomHttpsServer();
  httplib::SSLServer& server() { return *server_; }
  void Start();
  int port() const { return port_; }

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// tinyproxy on a free loopback port with a temporary configuration and log. Available()
// is false when the program is not installed.
class TinyProxy {
 public:
  TinyProxy();
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;
  static bool Installed();
  bool Running() const { return pid_ > 0; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Log() const;

 private:
  TempDir dir_;
  int port_ = 0;
  int pid_ = -1;
};

// Sets (or, with nullptr, unsets) an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string saved_;
  bool had_ = false;
};

}  // namespace testing_support
