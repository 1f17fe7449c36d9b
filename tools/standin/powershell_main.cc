// powershell.exe for the Linux stand-in machine. Started as "powershell.exe -NoExit -Command -"
// it reads one command per line from standard input, runs it, and prints what PowerShell
// would print, with CR LF line ends. It knows the few PowerShell forms the installer uses;
// any other line runs as a /bin/sh command, so tests can make a command print, write to
// standard error, exit non-zero or sleep. See docs/standin.md.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <regex>
#include <string>

#include "powershell_host.h"
#include "powershell_run.h"
#include "standin_os.h"

namespace {

using standin::Emit;

constexpr std::string_view kMacQuery =
    "(Get-NetAdapter -InterfaceIndex (Get-NetRoute -DestinationPrefix 0.0.0.0/0).ifIndex)"
    ".MacAddress";
constexpr std::string_view kDomainQuery = "(Get-WmiObject Win32_ComputerSystem).Domain";
constexpr std::string_view kBiosQuery = "(Get-WmiObject Win32_BIOS).SerialNumber";

std::string Trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e + 1 - b));
}

// A command line as the installer sends it:
//   <command>; echo '<out marker>'; [Console]::Error.WriteLine('<err marker>')
struct Line {
  std::string command;
  std::string out_marker;  // empty when the line carries no markers
  std::string err_marker;
};

Line SplitMarkers(const std::string& text) {
  static constexpr std::string_view kEcho = "; echo '";
  static constexpr std::string_view kErr = "; [Console]::Error.WriteLine('";
  Line line{text, {}, {}};
  if (!text.ends_with("')")) return line;
  auto err_at = text.rfind(kErr);
  if (err_at == std::string::npos) return line;
  std::string head = text.substr(0, err_at);
  std::string err_marker =
      text.substr(err_at + kErr.size(), text.size() - 2 - (err_at + kErr.size()));
  if (!head.ends_with("'")) return line;
  auto echo_at = head.rfind(kEcho);
  if (echo_at == std::string::npos) return line;
  std::string out_marker =
      head.substr(echo_at + kEcho.size(), head.size() - 1 - (echo_at + kEcho.size()));
  if (out_marker.find('\'') != std::string::npos || err_marker.find('\'') != std::string::npos) {
    return line;
  }
  return {head.substr(0, echo_at), out_marker, err_marker};
}

std::string Unquote(const std::string& value) {
  auto words = standin::SplitArguments(value);
  return words.empty() ? std::string() : words.front();
}

// Converts the CSV that `schtasks /query /fo csv` prints into rows of named fields.
std::vector<std::map<std::string, std::string>> ParseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> fields;
  std::string field;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = any = true;
    } else if (c == ',') {
      fields.push_back(std::move(field));
      field.clear();
      any = true;
    } else if (c == '\n' || c == '\r') {
      if (any || !field.empty()) {
        fields.push_back(std::move(field));
        records.push_back(std::move(fields));
      }
      fields.clear();
      field.clear();
      any = false;
    } else {
      field += c;
      any = true;
    }
  }
  if (any || !field.empty()) {
    fields.push_back(std::move(field));
    records.push_back(std::move(fields));
  }
  std::vector<std::map<std::string, std::string>> rows;
  if (records.empty()) return rows;
  const auto& header = records.front();
  for (std::size_t r = 1; r < records.size(); ++r) {
    if (records[r] == header) continue;  // schtasks repeats the header for every folder
    std::map<std::string, std::string> row;
    for (std::size_t f = 0; f < header.size(); ++f) {
      row[header[f]] = f < records[r].size() ? records[r][f] : std::string();
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// schtasks /query /fo csv 2> $null | ConvertFrom-Csv |
//   Where-Object { $_.TaskName -eq $(Join-Path -Path '\' -ChildPath <name>) }
void TaskLookup(const std::string& name_text) {
  std::string name = Unquote(name_text);
  std::string wanted = name.starts_with('\\') ? name : "\\" + name;
  std::string csv;
  if (!standin::CaptureProgram("schtasks", {"/query", "/fo", "csv"}, csv)) return;
  auto rows = ParseCsv(csv);
  std::string table;
  for (const auto& row : rows) {
    auto it = row.find("TaskName");
    if (it == row.end() || it->second != wanted) continue;
    if (table.empty()) {
      table =
          "\r\nTaskName                 Next Run Time            Status\r\n"
          "--------                 -------------            ------\r\n";
    }
    auto get = [&](const char* key) {
      auto f = row.find(key);
      return f == row.end() ? std::string() : f->second;
    };
    auto pad = [](std::string s) {
      if (s.size() < 24) s.resize(24, ' ');
      return s + " ";
    };
    table += pad(get("TaskName")) + pad(get("Next Run Time")) + get("Status") + "\r\n";
  }
  if (!table.empty()) Emit(STDOUT_FILENO, table + "\r\n\r\n");
}

class Session {
 public:
  // Runs one command; false when it was "exit".
  bool Run(const std::string& raw) {
    std::string cmd = Trim(raw);
    if (cmd.empty()) return true;
    if (cmd == "exit") return false;
    if (cmd == kMacQuery) return Answer(standin::DefaultRouteMacAddresses());
    if (cmd == kDomainQuery) return Answer(standin::ComputerDomain());
    if (cmd == kBiosQuery) return Answer(standin::BiosSerialNumber());

    static const std::regex kAssign(R"(^\$(env:)?([A-Za-z_][A-Za-z0-9_]*)\s*=\s*(.*)$)");
    static const std::regex kRead(R"(^\$(env:)?([A-Za-z_][A-Za-z0-9_]*)$)");
    static const std::regex kLookup(
        R"(^schtasks /query /fo csv 2> \$null \| ConvertFrom-Csv \| Where-Object \{ )"
        R"(\$_\.TaskName -eq \$\(Join-Path -Path '\\' -ChildPath (.+)\) \}$)",
        std::regex::icase);
    std::smatch m;
    if (std::regex_match(cmd, m, kAssign)) {
      std::string value = Unquote(m[3]);
      // Environment variables reach the programs started later in this session.
      if (m[1].matched) {
        standin::os::SetEnv(m[2].str(), value);
      } else {
        variables_[m[2]] = value;
      }
      return true;
    }
    if (std::regex_match(cmd, m, kRead)) {
      std::string value;
      if (m[1].matched) {
        const char* env = std::getenv(m[2].str().c_str());
        value = env ? env : "";
      } else if (auto it = variables_.find(m[2]); it != variables_.end()) {
        value = it->second;
      }
      if (!value.empty()) Emit(STDOUT_FILENO, value + "\r\n");
      return true;
    }
    if (std::regex_match(cmd, m, kLookup)) {
      TaskLookup(m[1]);
      return true;
    }
    if (cmd.starts_with('&')) {
      auto words = standin::SplitArguments(cmd.substr(1));
      if (words.empty()) return true;
      std::string path = words.front();
      words.erase(words.begin());
      standin::RunFile(path, words);
      return true;
    }
    auto words = standin::SplitArguments(cmd);
    if (!words.empty() && (words.front() == "schtasks" || words.front() == "schtasks.exe")) {
      words.erase(words.begin());
      // "2> $null" at the end throws the program's error output away.
      bool drop_stderr = false;
      if (words.size() >= 2 && words[words.size() - 2] == "2>" && words.back() == "$null") {
        words.resize(words.size() - 2);
        drop_stderr = true;
      } else if (!words.empty() && words.back() == "2>$null") {
        words.pop_back();
        drop_stderr = true;
      }
      standin::RunProgram("schtasks", words, "schtasks", drop_stderr);
      return true;
    }
    std::vector<std::string> shell = standin::os::HostShell();
    std::string program = shell.front();
    shell.erase(shell.begin());
    shell.push_back(cmd);
    standin::RunProgram(program, shell, program);
    return true;
  }

 private:
  bool Answer(const standin::QueryAnswer& a) {
    Emit(STDOUT_FILENO, a.out);
    Emit(STDERR_FILENO, a.err);
    return true;
  }

  std::map<std::string, std::string> variables_;
};

}  // namespace

int main(int argc, char** argv) {
  // Our reader may be gone (the installer gave up and exited); the command still runs to
  // its end.
  standin::os::IgnoreBrokenPipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args != std::vector<std::string>{"-NoExit", "-Command", "-"}) {
    Emit(STDERR_FILENO, "this stand-in only runs as: powershell.exe -NoExit -Command -\r\n");
    return 1;
  }
  Session session;
  std::string text;
  while (std::getline(std::cin, text)) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    Line line = SplitMarkers(text);
    if (!session.Run(line.command)) return 0;
    if (!line.out_marker.empty()) Emit(STDOUT_FILENO, line.out_marker + "\r\n");
    if (!line.err_marker.empty()) Emit(STDERR_FILENO, line.err_marker + "\r\n");
  }
  return 0;
}
