#include "libs/powershell.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

namespace libs {
namespace {

constexpr std::string_view kCrLf = "\r\n";

zorvek::Result<std::string> MakeEndMarker() {
  std::array<std::uint8_t, 12> random{};
  if (auto st = platform::SecureRandom(random); !st) return std::unexpected(st.error());
  std::string marker(kEndMarkerPrefix);
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::uint8_t b : random) {
    marker += kHex[b >> 4];
    marker += kHex[b & 0x0f];
  }
  marker += '$';
  return marker;
}

struct StreamText {
  std::string text;
  std::optional<zorvek::Error> err;
};

using ReadFn = std::function<zorvek::Result<std::size_t>(std::span<char>)>;

// Collects one stream until it ends with its marker and CR LF, and cuts those off. The
// marker is fresh for this command, so output that merely looks like one passes through.
StreamText ReadToMarker(const ReadFn& read, std::string_view marker, std::string_view stream,
                        std::string_view cmd) {
  std::string tail(marker);
  tail += kCrLf;
  StreamText out;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto n = read(buffer);
    if (!n) {
      out.err = zorvek::Error{"Could not read the PowerShell's " + std::string(stream) +
                              " stream: " + std::string(cmd) + ": " + n.error().text};
      out.text.clear();
      return out;
    }
    if (*n == 0) {
      // PowerShell went away before it finished the command.
      out.err = zorvek::Error{"The PowerShell's " + std::string(stream) +
                              " stream ended before the command finished: " + std::string(cmd)};
      out.text.clear();
      return out;
    }
    out.text.append(buffer.data(), *n);
    if (out.text.ends_with(tail)) {
      out.text.resize(out.text.size() - tail.size());
      return out;
    }
  }
}

}  // namespace

zorvek::Result<platform::Child> StartPowerShell() {
  // Windows PowerShell from the system folder, never a powershell.exe planted along PATH.
  auto child = platform::SpawnSystemProgram("WindowsPowerShell/v1.0/powershell.exe",
                                            {"-NoExit", "-Command", "-"});
  if (child) return std::move(*child);
  const platform::SpawnError& e = child.error();
  switch (e.stage) {
    case platform::SpawnStage::kStdin:
      return zorvek::Fail("Could not get hold of the PowerShell's stdin stream: " + e.cause);
    case platform::SpawnStage::kStdout:
      return zorvek::Fail("Could not get hold of the PowerShell's stdout stream: " + e.cause);
    case platform::SpawnStage::kStderr:
      return zorvek::Fail("Could not get hold of the PowerShell's stderr stream: " + e.cause);
    case platform::SpawnStage::kStart:
      break;
  }
  return zorvek::Fail("Could not spawn PowerShell process: " + e.cause);
}

PowerShellOutput ExecutePowerShellCommand(platform::Child& shell, std::string_view cmd) {
  PowerShellOutput result;
  auto out_marker = MakeEndMarker();
  auto err_marker = out_marker ? MakeEndMarker() : out_marker;
  if (!out_marker || !err_marker) {
    const auto& e = !out_marker ? out_marker.error() : err_marker.error();
    result.err = zorvek::Error{
        "Could not make the end marker of PowerShell command: " + std::string(cmd) + ": " + e.text};
    return result;
  }

  std::string line = std::string(cmd) + "; echo '" + *out_marker +
                     "'; [Console]::Error.WriteLine('" + *err_marker + "')" + std::string(kCrLf);
  if (auto st = shell.WriteStdin(line); !st) {
    result.err = zorvek::Error{"Could not send PowerShell command: " + std::string(cmd) + ": " +
                               st.error().text};
    return result;
  }

  // Both streams at once: a command that fills one pipe while we wait on the other would
  // otherwise stall forever.
  StreamText err_text;
  std::thread err_reader;
  try {
    err_reader = std::thread([&] {
      // An exception leaving a thread ends the process: it becomes this stream's error.
      try {
        err_text = ReadToMarker([&](std::span<char> b) { return shell.ReadStderr(b); }, *err_marker,
                                "stderr", cmd);
      } catch (const std::exception& e) {
        err_text = StreamText{{},
                              zorvek::Error{"Could not read the PowerShell's stderr stream: " +
                                            std::string(cmd) + ": " + e.what()}};
      }
    });
  } catch (const std::system_error& e) {
    result.err = zorvek::Error{
        "Could not read the PowerShell's stderr stream: " + std::string(cmd) + ": " + e.what()};
    return result;
  }
  StreamText out_text;
  try {
    out_text = ReadToMarker([&](std::span<char> b) { return shell.ReadStdout(b); }, *out_marker,
                            "stdout", cmd);
  } catch (const std::exception& e) {
    // The stderr reader must still be joined before this frame goes.
    out_text.err = zorvek::Error{
        "Could not read the PowerShell's stdout stream: " + std::string(cmd) + ": " + e.what()};
  }
  err_reader.join();

  if (out_text.err) {
    result.err = std::move(out_text.err);
    return result;
  }
  if (err_text.err) {
    result.err = std::move(err_text.err);
    return result;
  }
  if (!err_text.text.empty()) {
    result.err = zorvek::Error{err_text.text + ": " + std::string(cmd)};
  }
  result.stdout_text = std::move(out_text.text);
  result.stderr_text = std::move(err_text.text);
  return result;
}

void ExitPowerShell(platform::Child& shell) {
  // A process that already died cannot take the line; closing and reaping still apply.
  (void)shell.WriteStdin("exit\r\n");
  shell.CloseStdin();
  (void)shell.Wait();
}

}  // namespace libs
