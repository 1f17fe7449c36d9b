// The platform layer: the one place that talks to the operating system. posix/ stands in for
// one Windows machine on Linux (drive C: is the directory named by ZORVEK_DRIVE_C), win32/
// is the product. Paths here are the system's own texts ("C:/ProgramData/ZorvekAgent/...");
// each implementation maps them when they reach the file system. Texts are UTF-8.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace platform {

using zorvek::Result;
using zorvek::Status;

// ---- paths -------------------------------------------------------------------------------

// The host path of a system path. On Windows the text itself; on the Linux stand-in the
// drive prefix "C:" is replaced by $ZORVEK_DRIVE_C and backslashes become slashes.
std::filesystem::path NativePath(std::string_view system_path);

// ---- directories and files -------------------------------------------------------------
// Errors read "<operation> <system path>: <system error text>".

// Creates the directory and any missing parents; an existing directory is no error.
Status MakeDirectories(std::string_view path, unsigned mode);

// Creates `path` and its missing parents below `base`, a folder of the system where
// standard users may create folders of their own (C:/ProgramData), as directories the
// installer can trust. Each one it creates gets a protected access list: SYSTEM and
// Administrators full control, Users read and execute, inherited by what is made inside
// (POSIX: mode 0755). Each one that exists must be a directory and not a reparse point
// (symbolic link, junction), owned by SYSTEM, Administrators, TrustedInstaller or the
// installer's own account (POSIX: root or the effective user); it then gets the protected
// list (POSIX: no group or other write). Anything else is refused with "Refusing the
// directory <path>: <reason>; remove it and run again". `base` itself is made as
// MakeDirectories makes it.
Status MakeOwnDirectories(std::string_view base, std::string_view path);

// Fails, without reading further, when the file holds more than `limit` bytes.
Result<std::string> ReadWholeFile(std::string_view path,
                                  std::size_t limit = static_cast<std::size_t>(-1));

// Creates or truncates the file and writes all bytes. `mode` is the permission bits on
// POSIX; on Windows only the read-only attribute follows it (clear when owner-write is set).
Status WriteWholeFile(std::string_view path, std::string_view bytes, unsigned mode);

enum class Access {
  kOrdinary,  // `mode` as given
  kPrivate,   // owner only: 0600 on POSIX, Administrators and SYSTEM on Windows
};

// Writes the bytes to a new temporary file beside `path` and then replaces `path` with it
// in one step, so readers see the old content or the new one, never a mix. A private file
// has its restricted access from creation, before the first byte is written. On failure the
// temporary file is removed and `path` is untouched.
Status WriteFileAtomic(std::string_view path, std::string_view bytes, unsigned mode,
                       Access access = Access::kOrdinary);

// Replaces `to` with `from` in one step (rename over an existing file).
// (Not "ReplaceFile": <windows.h>, which curl's and OpenSSL's headers bring along on Windows,
// turns that name into ReplaceFileA.)
Status RenameOver(std::string_view from, std::string_view to);

// Replaces `to` with `from` like RenameOver, also while `to` is a running program: Windows
// refuses to replace a running executable but lets it be renamed, so it is first moved aside
// (to `to` + ".old-" and random hex digits) and removed at once or, while it still runs, at
// the next restart.
Status RenameOverInUse(std::string_view from, std::string_view to);

Status RemoveFile(std::string_view path);

enum class OpenMode {
  kAppend,    // write-only, appending, created when missing
  kTruncate,  // read-write, created when missing, truncated when present
};

// An open file without user-space buffering: each Write is one system call.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool IsOpen() const { return handle_ != kInvalid; }
  // Writes the bytes; returns how many were accepted (fewer only on a device error).
  Result<std::size_t> Write(std::string_view bytes);
  Result<std::uint64_t> Size() const;
  // Writes the file's data through to the disk (fsync, FlushFileBuffers).
  Status Sync();
  Status Close();

 private:
  static constexpr std::intptr_t kInvalid = -1;
  explicit File(std::intptr_t handle, std::string path)
      : handle_(handle), path_(std::move(path)) {}
  std::intptr_t handle_ = kInvalid;
  std::string path_;
  friend Result<File> OpenFile(std::string_view, OpenMode, unsigned);
};

// `mode` applies when the file is created (permission bits on POSIX, see WriteWholeFile).
Result<File> OpenFile(std::string_view path, OpenMode open_mode, unsigned mode);

// ---- one process at a time ----------------------------------------------------------------

// A machine-wide lock, held until it is destroyed or the process ends (a process that dies
// releases it). Windows: the named mutex "Global\<name>". Linux stand-in: an exclusive lock
// (flock) on the file "<lock_dir>/<name>.lock", opened without following a link. Child
// processes do not inherit it.
class MachineLock {
 public:
  MachineLock() = default;
  ~MachineLock();
  MachineLock(MachineLock&& other) noexcept;
  MachineLock& operator=(MachineLock&& other) noexcept;
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

 private:
  static constexpr std::intptr_t kInvalid = -1;
  explicit MachineLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = kInvalid;
  friend Result<std::optional<MachineLock>> TryLockMachine(std::string_view, std::string_view);
};

// Takes the lock without waiting: nothing when another process holds it.
Result<std::optional<MachineLock>> TryLockMachine(std::string_view name, std::string_view lock_dir);

// ---- console -------------------------------------------------------------------------------

Status WriteStdout(std::string_view bytes);
Status WriteStderr(std::string_view bytes);

// Reads standard input up to and including the first line feed. End of input before a line
// feed fails with the text "EOF".
Result<std::string> ReadStdinLine();

// ---- program ------------------------------------------------------------------------------

// Libraries come from the system folder only: on Windows SetDefaultDllDirectories(
// LOAD_LIBRARY_SEARCH_SYSTEM32), done before any other code of the program runs (and the
// executable delay-loads every import that is not a KnownDLL, so none is looked up beside it
// in a Downloads folder). This gives the outcome; nothing to do on the stand-in.
Status RestrictLibrarySearch();

// The command-line arguments in UTF-8, the program's own first.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// The program's invocation path as the command line gives it, or the full path of the
// running executable when the command line is empty.
std::string InvocationPath(int argc, char** argv);

// ---- machine identity -----------------------------------------------------------------

// HKLM\SOFTWARE\Microsoft\Cryptography "MachineGuid" (64-bit view). The error text is the
// registry's own; callers add what was being looked up.
Result<std::string> MachineGuid();

// The computer's physical DNS host name.
Result<std::string> PhysicalDnsHostname();

// ---- random and time --------------------------------------------------------------------

// Fills the buffer from the system's cryptographic random source.
Status SecureRandom(std::span<std::uint8_t> out);

struct LocalTime {
  std::tm fields{};   // broken-down local time
  std::string zone;   // abbreviation of the local time zone in effect, e.g. "CEST"
};
LocalTime ToLocalTime(std::chrono::system_clock::time_point when);

// ---- TLS trust ------------------------------------------------------------------------

// Certificate locations that replace the system's trusted roots: OpenSSL's documented
// SSL_CERT_FILE and SSL_CERT_DIR when set. Empty fields mean "use the system store".
struct TlsTrust {
  std::string ca_file;
  std::string ca_dir;
};
TlsTrust TlsTrustOverride();

// ---- code signing ----------------------------------------------------------------------

// Checks that the executable carries a valid Authenticode signature that the system trusts
// (WinVerifyTrust, revocation checked where the revocation information can be had) and,
// when `publisher` is not empty, that its signer's name is exactly `publisher`; when
// `thumbprints` is not empty, that the SHA-256 thumbprint of the signer's certificate (64
// lower-case hex digits) is one of them. The Linux stand-in has no code signing: it accepts
// every file.
Status VerifyExecutableSignature(std::string_view path, std::string_view publisher,
                                 std::span<const std::string> thumbprints = {});

// ---- host facts (zorvekagent-doctor) -----------------------------------------------------

// Whether the process runs with administrator rights: an elevated token on Windows, the
// effective user root on POSIX.
bool IsElevated();

// The value of an environment variable; nothing when it is not set.
std::optional<std::string> EnvironmentVariable(std::string_view name);

// Bytes free for the caller on the volume holding the path, or its nearest existing parent.
Result<std::uint64_t> FreeDiskBytes(std::string_view path);

struct DirectoryEntry {
  std::string name;
  bool directory = false;
  bool link = false;  // a symbolic link or other reparse point, not followed
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
};
// The entries of a directory (no "." or ".."), sorted by name. Links are listed, not followed.
Result<std::vector<DirectoryEntry>> ListDirectory(std::string_view path);

// The addresses (numeric texts, IPv4 and IPv6) the system's resolver gives for a host name.
Result<std::vector<std::string>> ResolveHostAddresses(std::string_view host);

// ---- processes ------------------------------------------------------------------------

enum class SpawnStage { kStdin, kStdout, kStderr, kStart };

struct SpawnError {
  SpawnStage stage;   // which step failed: a pipe or the start itself
  std::string cause;  // the operating system's error text
};

// A started process with its three standard streams connected to pipes. Unless it was
// started in its caller's job, the process and everything it starts form one job (a job
// object on Windows, a process group on the stand-in): destroying the Child closes our ends
// of the pipes and ends whatever of the job still runs, and so does the installer's exit.
class Child {
 public:
  Child();
  ~Child();
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;

  // Writes all bytes to the child's standard input.
  Status WriteStdin(std::string_view bytes);
  void CloseStdin();
  // Blocking reads; 0 at end of stream. The two streams may be read from two threads.
  Result<std::size_t> ReadStdout(std::span<char> buffer);
  Result<std::size_t> ReadStderr(std::span<char> buffer);
  // Waits without limit for the process to end; gives its exit status.
  Result<int> Wait();
  // Ends the process and everything it started that still runs (its job; a child in its
  // caller's job is left to that job). Safe from any thread, also while others read the
  // streams or wait; later calls do nothing more.
  void Terminate();

  struct Impl;

 private:
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend struct ChildFactory;
};

// Where a new process belongs.
enum class Job {
  kOwn,     // a job of its own, ended with its Child (what the installer starts)
  kCallers, // the caller's job (programs that only relay for their caller: the stand-ins)
};

// Starts `program`, found along the executable search path as the system finds it, with the
// given arguments, the caller's working directory and environment, and three pipes.
std::expected<Child, SpawnError> SpawnWithPipes(std::string_view program,
                                                const std::vector<std::string>& args,
                                                Job job = Job::kOwn);

// Starts one of the system's own programs; `name` is its path below the system folder, e.g.
// "WindowsPowerShell/v1.0/powershell.exe". Windows starts it by full path from the system
// folder, whatever PATH holds, and gives it a PATH of the system folders only, so that the
// programs it starts by name (schtasks) are the system's too. The Linux stand-in, and a
// Windows test build (ZORVEK_TEST_SEAMS), look the file name up along PATH instead.
std::expected<Child, SpawnError> SpawnSystemProgram(std::string_view name,
                                                    const std::vector<std::string>& args);

}  // namespace platform
