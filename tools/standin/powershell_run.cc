#include "powershell_run.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <span>
#include <thread>

#include "platform/platform.h"

namespace standin {
namespace {

void NotRecognized(std::string_view name) {
  std::string text(name);
  text += " : The term '";
  text += name;
  text +=
      "' is not recognized as the name of a cmdlet, function, script file, or operable "
      "program. Check the spelling of the name, or if a path was included, verify that the "
      "path is correct and try again.\r\n";
  Emit(STDERR_FILENO, text);
}

// Relays a stream to its end. Runs as a thread body too, where an exception would end the
// process: a relay that fails stops relaying, and the reads go on so the program never
// blocks on a full pipe.
template <class ReadFn, class Sink>
void Drain(ReadFn read, Sink sink) noexcept {
  bool relaying = true;
  try {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      auto n = read(std::span<char>(buffer));
      if (!n || *n == 0) return;
      if (relaying) {
        try {
          sink(std::string_view(buffer.data(), *n));
        } catch (...) {
          relaying = false;
        }
      }
    }
  } catch (...) {
  }
}

}  // namespace

void Emit(int fd, std::string_view bytes) {
  // Byte for byte on both systems (no text-mode line ends on Windows).
  (void)(fd == STDERR_FILENO ? platform::WriteStderr(bytes) : platform::WriteStdout(bytes));
}

void CrLfWriter::Write(std::string_view chunk) {
  if (chunk.empty()) return;
  std::string out;
  out.reserve(chunk.size() + chunk.size() / 16);
  for (char c : chunk) {
    if (c == '\n' && !last_was_cr_) out += '\r';
    out += c;
    last_was_cr_ = c == '\r';
  }
  at_line_start_ = chunk.back() == '\n';
  Emit(fd_, out);
}

void CrLfWriter::Finish() {
  if (!at_line_start_) Emit(fd_, "\r\n");
  at_line_start_ = true;
  last_was_cr_ = false;
}

void RunProgram(const std::string& program, const std::vector<std::string>& args,
                std::string_view shown_name, bool drop_stderr) {
  // In our own job: whoever ends this PowerShell ends what it started.
  auto child = platform::SpawnWithPipes(program, args, platform::Job::kCallers);
  if (!child) {
    // PowerShell's own error goes to the error stream too, and so to $null.
    if (!drop_stderr) NotRecognized(shown_name);
    return;
  }
  // The command gets no input: PowerShell's own stdin carries the next command lines.
  child->CloseStdin();
  std::thread err_relay([&]() noexcept {
    CrLfWriter err(STDERR_FILENO);
    Drain([&](std::span<char> b) { return child->ReadStderr(b); },
          [&](std::string_view s) {
            if (!drop_stderr) err.Write(s);
          });
    try {
      if (!drop_stderr) err.Finish();
    } catch (...) {
    }
  });
  CrLfWriter out(STDOUT_FILENO);
  Drain([&](std::span<char> b) { return child->ReadStdout(b); },
        [&](std::string_view s) { out.Write(s); });
  out.Finish();
  err_relay.join();
  (void)child->Wait();
}

bool CaptureProgram(const std::string& program, const std::vector<std::string>& args,
                    std::string& out) {
  auto child = platform::SpawnWithPipes(program, args, platform::Job::kCallers);
  if (!child) return false;
  child->CloseStdin();
  std::thread err_drop([&] {
    Drain([&](std::span<char> b) { return child->ReadStderr(b); }, [](std::string_view) {});
  });
  Drain([&](std::span<char> b) { return child->ReadStdout(b); },
        [&](std::string_view s) { out.append(s); });
  err_drop.join();
  (void)child->Wait();
  return true;
}

void RunFile(const std::string& system_path, const std::vector<std::string>& args) {
  std::string native = platform::NativePath(system_path).string();
  std::ifstream in(native, std::ios::binary);
  if (!in) {
    // A bare name is a command looked up along PATH, as PowerShell does.
    if (system_path.find_first_of("/\\") == std::string::npos) {
      RunProgram(system_path, args, system_path);
      return;
    }
    NotRecognized(system_path);
    return;
  }
  std::string first;
  std::getline(in, first);
  if (first.starts_with("#!")) {
    // Linux semantics: the interpreter, then at most one argument, then the script.
    std::string rest = first.substr(2);
    if (!rest.empty() && rest.back() == '\r') rest.pop_back();
    auto begin = rest.find_first_not_of(" \t");
    if (begin == std::string::npos) {
      NotRecognized(system_path);
      return;
    }
    auto end = rest.find_first_of(" \t", begin);
    std::string interpreter = rest.substr(begin, end - begin);
    std::vector<std::string> full;
    if (end != std::string::npos) {
      auto arg_begin = rest.find_first_not_of(" \t", end);
      if (arg_begin != std::string::npos) {
        auto arg_end = rest.find_last_not_of(" \t");
        full.push_back(rest.substr(arg_begin, arg_end + 1 - arg_begin));
      }
    }
    full.push_back(native);
    full.insert(full.end(), args.begin(), args.end());
    RunProgram(interpreter, full, system_path);
    return;
  }
  if (native.find('/') == std::string::npos) native = "./" + native;
  RunProgram(native, args, system_path);
}

std::vector<std::string> SplitArguments(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  bool have = false;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t') {
      if (have) out.push_back(std::move(current));
      current.clear();
      have = false;
      ++i;
    } else if (c == '"' || c == '\'') {
      have = true;
      std::size_t close = text.find(c, i + 1);
      if (close == std::string_view::npos) close = text.size();
      current.append(text.substr(i + 1, close - i - 1));
      i = close + 1;
      // '' inside single quotes stands for one quote.
      while (c == '\'' && i < text.size() && text[i] == '\'') {
        std::size_t next = text.find('\'', i + 1);
        if (next == std::string_view::npos) next = text.size();
        current += '\'';
        current.append(text.substr(i + 1, next - i - 1));
        i = next + 1;
      }
    } else {
      have = true;
      current += c;
      ++i;
    }
  }
  if (have) out.push_back(std::move(current));
  return out;
}

}  // namespace standin
