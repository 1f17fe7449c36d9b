// A small Windows program that the platform tests start through the platform layer.
//   probe args          prints each argument of CommandLineArguments, hex-encoded, one a line
//   probe invocation    prints InvocationPath
//   probe readline      reads lines with ReadStdinLine until EOF; prints each hex-encoded
//   probe echo          copies standard input to standard output, and "err" to stderr
//   probe guid          prints MachineGuid, or "error " and its text
//   probe signature P [PUB]  checks the Authenticode signature of P; prints "ok" or the error
//   probe exit N        ends with exit status N
//   probe sleep MS      sleeps MS milliseconds, then prints "woke"
//   probe pidsleep MS   prints its process id, then sleeps MS milliseconds
//   probe tree MS [leave]  starts "probe pidsleep MS" in its job and prints its id, then
//                       waits for it (or, with "leave", ends at once and leaves it running)
//   probe touch-after MS PATH  sleeps MS milliseconds, then creates the file PATH
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace {

std::string Hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

void Out(const std::string& s) { (void)platform::WriteStdout(s); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = platform::CommandLineArguments(argc, argv);
  std::string mode = args.size() > 1 ? args[1] : "";
  if (mode == "args") {
    for (const auto& a : args) Out(Hex(a) + "\n");
    return 0;
  }
  if (mode == "invocation") {
    Out(platform::InvocationPath(argc, argv) + "\n");
    return 0;
  }
  if (mode == "readline") {
    for (;;) {
      auto line = platform::ReadStdinLine();
      if (!line) {
        Out("error " + line.error().text + "\n");
        return 0;
      }
      Out("line " + Hex(*line) + "\n");
    }
  }
  if (mode == "echo") {
    (void)platform::WriteStderr("err\r\n");
    // Blocks, not lines: the test sends more than a pipe holds.
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    char buf[65536];
    DWORD n = 0;
    while (::ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0) Out(std::string(buf, n));
    return 0;
  }
  if (mode == "guid") {
    auto guid = platform::MachineGuid();
    Out(guid ? *guid + "\n" : "error " + guid.error().text + "\n");
    return 0;
  }
  if (mode == "signature" && args.size() > 2) {
    auto st = platform::VerifyExecutableSignature(args[2], args.size() > 3 ? args[3] : "");
    Out(st ? std::string("ok\n") : "error " + st.error().text + "\n");
    return 0;
  }
  if (mode == "exit" && args.size() > 2) return std::atoi(args[2].c_str());
  if (mode == "sleep" && args.size() > 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(args[2].c_str())));
    Out("woke\n");
    return 0;
  }
  if (mode == "tree" && args.size() > 2) {
    auto sleeper =
        platform::SpawnWithPipes(args[0], {"pidsleep", args[2]}, platform::Job::kCallers);
    if (!sleeper) return 3;
    sleeper->CloseStdin();
    std::string line;
    char c = 0;
    while (line.find('\n') == std::string::npos) {
      auto n = sleeper->ReadStdout(std::span<char>(&c, 1));
      if (!n || *n == 0) return 4;
      line += c;
    }
    Out(line);
    if (args.size() > 3 && args[3] == "leave") return 0;
    (void)sleeper->Wait();
    return 0;
  }
  if (mode == "pidsleep" && args.size() > 2) {
    Out(std::to_string(::GetCurrentProcessId()) + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(args[2].c_str())));
    return 0;
  }
  if (mode == "touch-after" && args.size() > 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(args[2].c_str())));
    return platform::WriteWholeFile(args[3], "late", 0644) ? 0 : 1;
  }
  (void)platform::WriteStderr("usage: probe args|invocation|readline|echo|guid|exit N|sleep MS\n");
  return 2;
}
