// schtasks for the Linux stand-in machine. It knows the forms the installer uses:
//   schtasks /Create /XML <file> /TN <name> [/F]
//   schtasks /Query /FO CSV
//   schtasks /Query /TN <name> /XML [ONE]
// A registered task is what Windows keeps too: a copy of its XML definition under
// C:/Windows/System32/Tasks/<name> of the stand-in machine. See docs/standin.md.
#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "libs/utf16.h"
#include "platform/platform.h"

namespace {

constexpr std::string_view kTasksDir = "C:/Windows/System32/Tasks";
constexpr std::string_view kTaskNamespace =
    "xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\"";

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

int Fail(std::string_view text) {
  // Written as bytes: the CR LF line ends are already there (no text-mode translation).
  (void)platform::WriteStderr("ERROR: " + std::string(text) + "\r\n");
  return 1;
}

int InvalidOption(std::string_view arg) {
  (void)platform::WriteStderr("ERROR: Invalid argument/option - '" + std::string(arg) +
                              "'.\r\nType \"SCHTASKS /?\" for usage.\r\n");
  return 1;
}

// Task names may be given with the root folder's backslash; folders are not supported here.
std::optional<std::string> TaskFileName(std::string name) {
  if (!name.empty() && name.front() == '\\') name.erase(0, 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) {
      return std::nullopt;
    }
  }
  return name;
}

std::string TaskPath(const std::string& file_name) {
  return std::string(kTasksDir) + "/" + file_name;
}

int Create(const std::map<std::string, std::string>& opts, bool force) {
  auto xml = opts.find("/xml");
  auto tn = opts.find("/tn");
  if (xml == opts.end() || tn == opts.end()) {
    return Fail("The /XML and /TN options are required with /Create.");
  }
  auto name = TaskFileName(tn->second);
  if (!name) return Fail("The filename, directory name, or volume label syntax is incorrect.");
  auto bytes = platform::ReadWholeFile(xml->second);
  if (!bytes) return Fail("The system cannot find the file specified.");
  // Task Scheduler reads task XML as UTF-16; a file without the FF FE mark is refused.
  if (bytes->size() < 2 || static_cast<unsigned char>((*bytes)[0]) != 0xFF ||
      static_cast<unsigned char>((*bytes)[1]) != 0xFE) {
    return Fail("The task XML is malformed. (1,1)::ERROR: the file is not UTF-16 text");
  }
  std::string text = libs::DecodeUtf16(*bytes);
  if (text.find("<Task ") == std::string::npos || text.find(kTaskNamespace) == std::string::npos ||
      text.find("</Task>") == std::string::npos) {
    return Fail("The task XML is missing a required element or attribute.");
  }
  std::string path = TaskPath(*name);
  if (!force && platform::ReadWholeFile(path)) {
    return Fail("Cannot create a file when that file already exists.");
  }
  if (auto made = platform::MakeDirectories(kTasksDir, 0755); !made) {
    return Fail(made.error().text);
  }
  if (auto written = platform::WriteWholeFile(path, *bytes, 0644); !written) {
    return Fail(written.error().text);
  }
  (void)platform::WriteStdout("SUCCESS: The scheduled task \"" + *name +
                              "\" has successfully been created.\r\n");
  return 0;
}

// The stored definition as schtasks prints it: the text in the output code page (UTF-8
// here; the declaration still says UTF-16), CR LF line ends, and a line end after </Task>.
int QueryXml(const std::string& task_name) {
  auto name = TaskFileName(task_name);
  if (!name) return Fail("The filename, directory name, or volume label syntax is incorrect.");
  auto bytes = platform::ReadWholeFile(TaskPath(*name));
  if (!bytes) return Fail("The system cannot find the file specified.");
  std::string text = libs::DecodeUtf16(*bytes);
  std::string out;
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  if (!out.ends_with("\r\n")) out += "\r\n";
  (void)platform::WriteStdout(out);
  return 0;
}

int QueryCsv() {
  std::string csv = "\"TaskName\",\"Next Run Time\",\"Status\"\r\n";
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& entry :
       std::filesystem::directory_iterator(platform::NativePath(kTasksDir), ec)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) csv += "\"\\" + name + "\",\"N/A\",\"Ready\"\r\n";
  (void)platform::WriteStdout(csv);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return InvalidOption("");
  std::string verb = Lower(args.front());
  std::map<std::string, std::string> opts;
  bool force = false;
  bool xml_query = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string key = Lower(args[i]);
    if (key == "/f") {
      force = true;
    } else if (key == "/xml" && verb == "/query") {
      // The output format, optionally "ONE" (all tasks as one document).
      xml_query = true;
      if (i + 1 < args.size() && Lower(args[i + 1]) == "one") ++i;
    } else if ((key == "/xml" || key == "/tn" || key == "/fo") && i + 1 < args.size()) {
      opts[key] = args[++i];
    } else {
      return InvalidOption(args[i]);
    }
  }
  if (verb == "/create") return Create(opts, force);
  if (verb == "/query") {
    auto tn = opts.find("/tn");
    if (xml_query && tn != opts.end() && opts.size() == 1 && !force) return QueryXml(tn->second);
    auto fo = opts.find("/fo");
    if (xml_query || fo == opts.end() || Lower(fo->second) != "csv" || opts.size() != 1 || force) {
      return Fail("This stand-in only lists tasks with /Query /FO CSV or /Query /TN <name> /XML.");
    }
    return QueryCsv();
  }
  return InvalidOption(args.front());
}
