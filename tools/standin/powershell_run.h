// Running programs for the PowerShell stand-in, with their output relayed the way
// PowerShell relays a native program's output: line by line, each line ended by CR LF.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace standin {

// Writes all bytes to a descriptor of ours; a reader that went away is no reason to stop.
void Emit(int fd, std::string_view bytes);

// Turns LF line ends into CR LF and ends an unterminated last line, across chunks.
class CrLfWriter {
 public:
  explicit CrLfWriter(int fd) : fd_(fd) {}
  void Write(std::string_view chunk);
  void Finish();

 private:
  int fd_;
  bool last_was_cr_ = false;
  bool at_line_start_ = true;
};

// Runs the program (found along PATH unless it holds a slash) with its standard input at
// end of file, relaying its output to ours. A program that cannot start gives PowerShell's
// "not recognized" error on our standard error. With `drop_stderr` (PowerShell's
// "2> $null") the program's standard error is read and thrown away.
void RunProgram(const std::string& program, const std::vector<std::string>& args,
                std::string_view shown_name, bool drop_stderr = false);

// Runs the program and gives back its standard output; its standard error is dropped. False
// when it could not be started.
bool CaptureProgram(const std::string& program, const std::vector<std::string>& args,
                    std::string& out);

// Runs a file the way Windows runs it from the call operator: a script through the
// interpreter named on its first line, whatever its mode bits, anything else directly.
void RunFile(const std::string& system_path, const std::vector<std::string>& args);

// Splits PowerShell command arguments: blanks separate them, quotes group them.
std::vector<std::string> SplitArguments(std::string_view text);

}  // namespace standin
