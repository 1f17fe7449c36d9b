/*
 * Runs the reference-services program as a child process, passing it a CA file path and a
 * readiness file path inside a private temporary directory. The constructor polls for that
 * readiness file, then points SSL_CERT_FILE at the CA file for the object's lifetime. Standard
 * input and output go to /dev/null. Standard error goes to a log file, which Log() returns and the
 * start errors quote. The destructor restores or removes SSL_CERT_FILE first, then sends SIGTERM
 * and reaps the child.
 */
#include "refservices_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testing_support {

RefServicesProcess::RefServicesProcess(const std::string& program,
                                       const std::vector<std::string>& options) {
  std::vector<std::string> args{program, "--ca-file=" + ca_file().string(),
                                "--ready-file=" + (dir_.path() / "ready").string()};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  // argv holds pointers into args, so args must stay alive until posix_spawn has run.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string log = (dir_.path() / "services.log").string();
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // posix_spawn takes program as a path and does no PATH search.
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  pid_ = pid;

  // Readiness means the ready file exists. The loop checks every 20 ms for up to 30 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(dir_.path() / "ready")) {
    int status = 0;
    // A child that has already exited is reaped here, its log is thrown as the error, and pid_ no
    // longer names it.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("zorvek-refservices ended at start: " + Log());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("zorvek-refservices did not come up: " + Log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Changed only after readiness, so a failed start leaves SSL_CERT_FILE as it was.
  if (const char* old = std::getenv("SSL_CERT_FILE"); old != nullptr) {
    had_cert_file_ = true;
    saved_cert_file_ = old;
  }
  ::setenv("SSL_CERT_FILE", ca_file().c_str(), 1);
}

RefServicesProcess::~RefServicesProcess() {
  if (had_cert_file_) {
    ::setenv("SSL_CERT_FILE", saved_cert_file_.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string RefServicesProcess::Log() const {
  std::ifstream in(dir_.path() / "services.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace testing_support
