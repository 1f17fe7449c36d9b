// Processes with three pipes on Windows, each in a job object of its own that ends the whole
// tree with it. A program is looked up along PATH only (not in the system folders first, as
// CreateProcessW alone would), so a program of the same name earlier on PATH wins, as it
// does for a shell; the system's own programs are started by full path instead.
#include <windows.h>

#include <cwchar>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "platform/win32/system_program.h"
#include "platform/win32/wide.h"

namespace platform {
namespace {

using win32::ErrorText;
using win32::Narrow;
using win32::Own;
using win32::UniqueHandle;
using win32::Widen;

std::wstring EnvironmentW(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return value;
}

std::vector<std::wstring> Split(const std::wstring& list) {
  std::vector<std::wstring> out;
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t end = list.find(L';', pos);
    if (end == std::wstring::npos) end = list.size();
    std::wstring item = list.substr(pos, end - pos);
    if (item.size() >= 2 && item.front() == L'"' && item.back() == L'"') {
      item = item.substr(1, item.size() - 2);
    }
    if (!item.empty()) out.push_back(std::move(item));
    pos = end + 1;
  }
  return out;
}

bool IsFile(const std::wstring& path) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring Lower(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(::towlower(c));
  return s;
}

// The file that runs for `name`: the name itself when it carries a known extension, else the
// name with each extension of PATHEXT in turn.
std::wstring FindIn(const std::wstring& dir_or_empty, const std::wstring& name,
                    const std::vector<std::wstring>& exts) {
  std::wstring base = dir_or_empty;
  if (!base.empty() && base.back() != L'\\' && base.back() != L'/') base += L'\\';
  base += name;
  std::size_t dot = name.find_last_of(L'.');
  if (dot != std::wstring::npos) {
    std::wstring ext = Lower(name.substr(dot));
    for (const auto& e : exts) {
      if (Lower(e) == ext && IsFile(base)) return base;
    }
  }
  for (const auto& e : exts) {
    if (IsFile(base + e)) return base + e;
  }
  return {};
}

std::wstring FindProgram(const std::wstring& name) {
  std::vector<std::wstring> exts = Split(EnvironmentW(L"PATHEXT"));
  if (exts.empty()) exts = {L".com", L".exe", L".bat", L".cmd"};
  if (name.find_first_of(L"/\\:") != std::wstring::npos) return FindIn(L"", name, exts);
  for (const auto& dir : Split(EnvironmentW(L"PATH"))) {
    if (std::wstring found = FindIn(dir, name, exts); !found.empty()) return found;
  }
  return {};
}

// One argument as the C runtime's command-line parser reads it back.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// Creation of inheritable pipe ends and the process that inherits them is one critical
// section, so a process started at the same time by another thread inherits none of them.
std::mutex spawn_mutex;

struct Pipe {
  UniqueHandle read;
  UniqueHandle write;
};

// `child_reads`: the child gets the read end (its standard input).
bool MakePipe(Pipe& pipe, bool child_reads) {
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!::CreatePipe(&r, &w, &sa, 0)) return false;
  pipe.read = Own(r);
  pipe.write = Own(w);
  HANDLE ours = child_reads ? w : r;
  return ::SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0) != 0;
}

struct AttributeListDeleter {
  void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const {
    ::DeleteProcThreadAttributeList(list);
    ::HeapFree(::GetProcessHeap(), 0, list);
  }
};

Result<std::size_t> ReadPipe(const UniqueHandle& h, std::span<char> buffer, const char* what) {
  if (!h) return zorvek::Fail(std::string("read ") + what + ": " + ErrorText(ERROR_INVALID_HANDLE));
  DWORD chunk = buffer.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(buffer.size());
  DWORD n = 0;
  if (!::ReadFile(h.get(), buffer.data(), chunk, &n, nullptr)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return 0;
    return zorvek::Fail(std::string("read ") + what + ": " + ErrorText(err));
  }
  return static_cast<std::size_t>(n);
}

// A job object that ends every process in it when its last handle closes: ours, in the
// Child, or at the latest when the installer's process ends.
UniqueHandle MakeKillOnCloseJob() {
  UniqueHandle job = Own(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    return nullptr;
  }
  return job;
}

}  // namespace

struct Child::Impl {
  UniqueHandle job;  // declared first, closed last: the pipes close before the tree ends
  UniqueHandle process;
  UniqueHandle stdin_write;
  UniqueHandle stdout_read;
  UniqueHandle stderr_read;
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
  if (impl_ && impl_->job) ::TerminateJobObject(impl_->job.get(), 1);
}

Status Child::WriteStdin(std::string_view bytes) {
  if (!impl_ || !impl_->stdin_write) {
    return zorvek::Fail("write stdin: " + ErrorText(ERROR_INVALID_HANDLE));
  }
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(impl_->stdin_write.get(), bytes.data(), chunk, &written, nullptr)) {
      return zorvek::Fail("write stdin: " + ErrorText(::GetLastError()));
    }
    bytes.remove_prefix(written);
  }
  return {};
}

void Child::CloseStdin() {
  if (impl_) impl_->stdin_write.reset();
}

Result<std::size_t> Child::ReadStdout(std::span<char> buffer) {
  if (!impl_) return zorvek::Fail("read stdout: " + ErrorText(ERROR_INVALID_HANDLE));
  return ReadPipe(impl_->stdout_read, buffer, "stdout");
}

Result<std::size_t> Child::ReadStderr(std::span<char> buffer) {
  if (!impl_) return zorvek::Fail("read stderr: " + ErrorText(ERROR_INVALID_HANDLE));
  return ReadPipe(impl_->stderr_read, buffer, "stderr");
}

Result<int> Child::Wait() {
  if (!impl_ || !impl_->process) return zorvek::Fail("wait: " + ErrorText(ERROR_INVALID_HANDLE));
  if (::WaitForSingleObject(impl_->process.get(), INFINITE) != WAIT_OBJECT_0) {
    return zorvek::Fail("wait: " + ErrorText(::GetLastError()));
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(impl_->process.get(), &code)) {
    return zorvek::Fail("wait: " + ErrorText(::GetLastError()));
  }
  return static_cast<int>(code);
}

namespace win32 {

std::expected<Child, SpawnError> SpawnResolved(const ProgramStart& start,
                                               const std::vector<std::string>& args, Job job) {
  auto fail = [](SpawnStage stage, std::string cause) {
    return std::unexpected(SpawnError{stage, std::move(cause)});
  };
  std::lock_guard<std::mutex> lock(spawn_mutex);

  Pipe in, out, err;
  if (!MakePipe(in, /*child_reads=*/true))
    return fail(SpawnStage::kStdin, ErrorText(::GetLastError()));
  if (!MakePipe(out, false)) return fail(SpawnStage::kStdout, ErrorText(::GetLastError()));
  if (!MakePipe(err, false)) return fail(SpawnStage::kStderr, ErrorText(::GetLastError()));

  std::wstring path = start.path;
  if (path.empty()) path = FindProgram(Widen(start.name));
  if (path.empty()) {
    return fail(SpawnStage::kStart, "\"" + start.name + "\": executable file not found in %PATH%");
  }

  std::wstring line;
  AppendQuoted(line, path);
  for (const auto& arg : args) {
    line += L' ';
    AppendQuoted(line, Widen(arg));
  }

  // Only the three pipe ends go to the child, whatever else is inheritable just now.
  HANDLE inherit[3] = {in.read.get(), out.write.get(), err.write.get()};
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  auto* raw_list =
      static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(::HeapAlloc(::GetProcessHeap(), 0, list_size));
  if (raw_list == nullptr) return fail(SpawnStage::kStart, ErrorText(ERROR_OUTOFMEMORY));
  if (!::InitializeProcThreadAttributeList(raw_list, 1, 0, &list_size)) {
    DWORD e = ::GetLastError();
    ::HeapFree(::GetProcessHeap(), 0, raw_list);
    return fail(SpawnStage::kStart, ErrorText(e));
  }
  std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, AttributeListDeleter>
      attributes(raw_list);
  if (!::UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                   sizeof inherit, nullptr, nullptr)) {
    return fail(SpawnStage::kStart, ErrorText(::GetLastError()));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.read.get();
  si.StartupInfo.hStdOutput = out.write.get();
  si.StartupInfo.hStdError = err.write.get();
  si.lpAttributeList = attributes.get();

  UniqueHandle job_object;
  if (job == Job::kOwn) {
    job_object = MakeKillOnCloseJob();
    if (!job_object) return fail(SpawnStage::kStart, ErrorText(::GetLastError()));
  }

  // Suspended until it is in its job, so nothing it starts can escape the job.
  std::wstring environment = start.environment;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(
          path.c_str(), line.data(), nullptr, nullptr, TRUE,
          EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED,
          environment.empty() ? nullptr : environment.data(), nullptr, &si.StartupInfo, &pi)) {
    return fail(SpawnStage::kStart, ErrorText(::GetLastError()));
  }
  UniqueHandle thread = Own(pi.hThread);
  UniqueHandle process = Own(pi.hProcess);
  if (job_object && !::AssignProcessToJobObject(job_object.get(), process.get())) {
    DWORD e = ::GetLastError();
    ::TerminateProcess(process.get(), 1);
    return fail(SpawnStage::kStart, ErrorText(e));
  }
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    DWORD e = ::GetLastError();
    ::TerminateProcess(process.get(), 1);
    return fail(SpawnStage::kStart, ErrorText(e));
  }

  auto impl = std::make_unique<Child::Impl>();
  impl->job = std::move(job_object);
  impl->process = std::move(process);
  impl->stdin_write = std::move(in.write);
  impl->stdout_read = std::move(out.read);
  impl->stderr_read = std::move(err.read);
  // The child's ends close here with `in`, `out` and `err`, so our reads see the end of
  // the streams when the child (and whatever it started) is done with them.
  return ChildFactory::Make(std::move(impl));
}

ProgramStart SystemProgramStart(std::string_view name) {
  ProgramStart start;
  start.name = std::string(name);
  wchar_t buffer[MAX_PATH];
  // The system folder as the system knows it, not as %SystemRoot% or PATH say.
  UINT n = ::GetSystemDirectoryW(buffer, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return start;  // not found: the start fails
  std::wstring system(buffer, n);
  n = ::GetSystemWindowsDirectoryW(buffer, MAX_PATH);
  std::wstring windows = n == 0 || n >= MAX_PATH ? std::wstring() : std::wstring(buffer, n);

  std::wstring relative = Widen(name);
  for (wchar_t& c : relative) {
    if (c == L'/') c = L'\\';
  }
  start.path = system + L"\\" + relative;

  // The environment as it is, with a PATH of the system folders only.
  std::wstring path_value = system + L";" + windows + L";" + system + L"\\Wbem;" + system +
                            L"\\WindowsPowerShell\\v1.0\\";
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      std::wstring_view text(entry);
      if (text.size() >= 5 && _wcsnicmp(entry, L"PATH=", 5) == 0) continue;
      start.environment.append(text);
      start.environment.push_back(L'\0');
    }
    ::FreeEnvironmentStringsW(block);
  }
  start.environment += L"PATH=" + path_value;
  start.environment.push_back(L'\0');
  start.environment.push_back(L'\0');
  return start;
}

}  // namespace win32

std::expected<Child, SpawnError> SpawnWithPipes(std::string_view program,
                                                const std::vector<std::string>& args, Job job) {
  win32::ProgramStart start;
  start.name = std::string(program);
  return win32::SpawnResolved(start, args, job);
}

std::expected<Child, SpawnError> SpawnSystemProgram(std::string_view name,
                                                    const std::vector<std::string>& args) {
#if defined(ZORVEK_TEST_SEAMS)
  // Test builds find the stand-ins along PATH (Wine's own PowerShell reads no input).
  auto slash = name.find_last_of("/\\");
  return SpawnWithPipes(slash == std::string_view::npos ? name : name.substr(slash + 1), args);
#else
  return win32::SpawnResolved(win32::SystemProgramStart(name), args, Job::kOwn);
#endif
}

}  // namespace platform
