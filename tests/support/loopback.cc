#include "loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "helpers/openssl.h"

// Passed to posix_spawnp, so the proxy inherits the current environment of the test process.
extern char** environ;

namespace testing_support {
namespace {

// Returns a bound socket that is not yet listening and writes its port to *port. If bind fails,
// the socket is closed before the throw.
int BoundSocket(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick any free port, and getsockname below reads back the one it chose.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// True once something accepts TCP on this loopback port. The proxy constructor uses it to wait for
// the spawned program to listen.
bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// The port is free only at the moment of return: the socket is closed here, so something else can
// bind it before the caller does.
int FreePort() {
  int port = 0;
  ::close(BoundSocket(&port));
  return port;
}

// With a backlog of 16 the kernel completes up to 16 handshakes while nothing ever calls accept,
// so clients connect and then wait for bytes that never come.
SilentListener::SilentListener() {
  fd_ = BoundSocket(&port_);
  ::listen(fd_, 16);
}

SilentListener::~SilentListener() { ::close(fd_); }

// If either PEM cannot be read, the result is a null pointer. That failure shows up through
// is_valid and is thrown here rather than at Start.
CustomHttpsServer::CustomHttpsServer(const std::string& key_pem, const std::string& cert_pem) {
  helpers::BioPtr kbio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  helpers::EvpPkeyPtr key(PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr));
  helpers::BioPtr cbio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  helpers::X509Ptr cert(PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr));
  server_ = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  if (!server_->is_valid()) throw std::runtime_error("custom HTTPS server is not valid");
}

void CustomHttpsServer::Start() {
  // Returns the chosen port, or a value of zero or below on failure.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind the custom HTTPS server");
  // Binding is done on the calling thread, so port_ is known before Start returns; only the accept
  // loop runs in the background.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits up to 500 × 2 ms, about one second, for the loop to report running. Start returns
  // without error even if it never does.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// stop makes listen_after_bind return, so the join cannot hang. The thread is not joinable when
// Start was never called.
CustomHttpsServer::~CustomHttpsServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

// Looks for an executable in these four directories only, while the constructor's posix_spawnp
// searches PATH.
bool TinyProxy::Installed() {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin"}) {
    if (::access((std::string(dir) + "/tinyproxy").c_str(), X_OK) == 0) return true;
  }
  return false;
}

TinyProxy::TinyProxy() {
  // Without the program, pid_ stays -1, so Running() is false and a test can skip.
  if (!Installed()) return;
  port_ = FreePort();
  auto conf = dir_.path() / "tinyproxy.conf";
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the spawn. The log path lies in dir_, where Log() reads it.
  std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\n"
                      << "LogFile \"" << (dir_.path() / "tinyproxy.log").string() << "\"\n"
                      << "LogLevel Connect\nMaxClients 20\nAllow 127.0.0.1\n";
  std::string conf_text = conf.string();
  const char* argv[] = {"tinyproxy", "-d", "-c", conf_text.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto out = (dir_.path() / "stdout").string();
  // Standard output truncates the file and standard error appends to it, so both streams share one
  // file without overwriting each other.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "tinyproxy", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A failed spawn leaves Running() false instead of throwing.
  if (rc != 0) return;
  pid_ = pid;
  // Waits up to 500 × 10 ms, about five seconds, for the port to accept. A proxy that never
  // listens is not reported here.
  for (int i = 0; i < 500 && !CanConnect(port_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Signals only a process that was actually spawned, and waitpid reaps it before the object is
// gone.
TinyProxy::~TinyProxy() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

// Reads the whole proxy log. A missing file gives an empty string.
std::string TinyProxy::Log() const {
  std::ifstream in(dir_.path() / "tinyproxy.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Records whether the variable existed, and its value, before changing it. A nullptr value removes
// the variable.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name); old != nullptr) {
    had_ = true;
    saved_ = old;
  }
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), saved_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace testing_support
