// Child processes with their three standard streams on pipes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/platform.h"

extern char** environ;

namespace platform {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// A child that dies leaves its stdin pipe without a reader; writing to it must come back as
// EPIPE instead of killing the whole installer.
void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    CloseFd(read);
    CloseFd(write);
  }
};

// Close-on-exec from creation, so a process started concurrently by another thread never
// inherits our ends and keeps a stream open behind our back.
bool MakePipe(Pipe& p, int& err) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    err = errno;
    return false;
  }
  p.read = fds[0];
  p.write = fds[1];
  return true;
}

Result<std::size_t> ReadFd(int fd, std::span<char> buffer) {
  if (fd < 0) return zorvek::Fail("read: " + ErrnoText(EBADF));
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return zorvek::Fail("read: " + ErrnoText(errno));
  }
}

// The stand-in's jobs are process groups: a child of its own job leads a new group, which
// everything it starts joins. The groups still open are ended when the installer exits, as
// Windows closes the job objects of an ending process.
struct OpenJobs {
  std::mutex mutex;
  std::set<pid_t> groups;
};

OpenJobs& Jobs() {
  static auto* jobs = new OpenJobs();  // never destroyed: the exit hook still uses it
  return *jobs;
}

void EndOpenJobsAtExit() {
  OpenJobs& jobs = Jobs();
  std::lock_guard lock(jobs.mutex);
  for (pid_t group : jobs.groups) ::kill(-group, SIGKILL);
  jobs.groups.clear();
}

void RegisterJob(pid_t group) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(EndOpenJobsAtExit); });
  OpenJobs& jobs = Jobs();
  std::lock_guard lock(jobs.mutex);
  jobs.groups.insert(group);
}

// Ends the group once; false when it was no longer open.
bool EndJob(pid_t group) {
  OpenJobs& jobs = Jobs();
  std::lock_guard lock(jobs.mutex);
  if (jobs.groups.erase(group) == 0) return false;
  ::kill(-group, SIGKILL);
  return true;
}

}  // namespace

struct Child::Impl {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
  bool reaped = false;
  int status = 0;
  pid_t group = -1;  // the process group that is this child's job; -1 in the caller's job

  ~Impl() {
    CloseFd(in);
    CloseFd(out);
    CloseFd(err);
    if (group > 0) EndJob(group);
  }
};

struct ChildFactory {
  static Child Make(std::unique_ptr<Child::Impl> impl) { return Child(std::move(impl)); }
};

Child::Child() = default;
Child::~Child() = default;
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

void Child::Terminate() {
  // A child in its caller's job is ended with that job.
  if (impl_ && impl_->group > 0) EndJob(impl_->group);
}

Status Child::WriteStdin(std::string_view bytes) {
  if (!impl_ || impl_->in < 0) return zorvek::Fail("write: " + ErrnoText(EBADF));
  while (!bytes.empty()) {
    ssize_t n = ::write(impl_->in, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return zorvek::Fail("write: " + ErrnoText(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void Child::CloseStdin() {
  if (impl_) CloseFd(impl_->in);
}

Result<std::size_t> Child::ReadStdout(std::span<char> buffer) {
  return ReadFd(impl_ ? impl_->out : -1, buffer);
}

Result<std::size_t> Child::ReadStderr(std::span<char> buffer) {
  return ReadFd(impl_ ? impl_->err : -1, buffer);
}

Result<int> Child::Wait() {
  if (!impl_ || impl_->pid < 0) return zorvek::Fail("waitpid: " + ErrnoText(ECHILD));
  if (impl_->reaped) return impl_->status;
  int raw = 0;
  for (;;) {
    if (::waitpid(impl_->pid, &raw, 0) >= 0) break;
    if (errno == EINTR) continue;
    return zorvek::Fail("waitpid: " + ErrnoText(errno));
  }
  impl_->reaped = true;
  // A process killed by a signal reports 128 + the signal, as shells do.
  impl_->status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return impl_->status;
}

std::expected<Child, SpawnError> SpawnWithPipes(std::string_view program,
                                                const std::vector<std::string>& args, Job job) {
  IgnoreSigpipeOnce();
  auto fail = [](SpawnStage stage, int err) {
    return std::unexpected(SpawnError{stage, ErrnoText(err)});
  };
  int err = 0;
  Pipe in, out, errp;
  if (!MakePipe(in, err)) return fail(SpawnStage::kStdin, err);
  if (!MakePipe(out, err)) return fail(SpawnStage::kStdout, err);
  if (!MakePipe(errp, err)) return fail(SpawnStage::kStderr, err);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
    return fail(SpawnStage::kStart, rc);
  }
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return fail(SpawnStage::kStart, rc);
  }
  // dup2 clears close-on-exec on the three standard descriptors only.
  posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errp.write, STDERR_FILENO);
  // Whatever else the caller left inheritable stays with the caller: a child that outlives
  // us must not keep someone else's stream open.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // Our own SIGPIPE disposition is not the child's business: it starts with the default.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (job == Job::kOwn) {
    posix_spawnattr_setpgroup(&attr, 0);  // a new group, led by the child
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::string path(program);
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(path);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  // glibc reports a failed exec (a program missing along PATH, say) here, synchronously.
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(SpawnStage::kStart, rc);

  auto impl = std::make_unique<Child::Impl>();
  impl->pid = pid;
  if (job == Job::kOwn) {
    impl->group = pid;
    RegisterJob(pid);
  }
  std::swap(impl->in, in.write);
  std::swap(impl->out, out.read);
  std::swap(impl->err, errp.read);
  return ChildFactory::Make(std::move(impl));
}

std::expected<Child, SpawnError> SpawnSystemProgram(std::string_view name,
                                                    const std::vector<std::string>& args) {
  // The stand-in machine's system programs are ours, put first on PATH.
  auto slash = name.find_last_of("/\\");
  return SpawnWithPipes(slash == std::string_view::npos ? name : name.substr(slash + 1), args);
}

}  // namespace platform
