// RegisterBeaconTask and taskExist: the update task's definition, its import with schtasks
// and the lookup that decides when the import reports failure.
#include "libs/task.h"

#include <array>
#include <cstdio>
#include <string>

#include "libs/task_definition.h"
#include "libs/utf16.h"
#include "platform/platform.h"

namespace libs {
namespace {

constexpr std::string_view kPlaceholder = "{{INSTALLATION_TIME}}";

// The definition exactly as Task Scheduler exports it: CR LF line ends, two-space indents,
// no line end after </Task>.
constexpr char16_t kTemplateText[] =
    u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
    u"<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\r\n"
    u"  <RegistrationInfo>\r\n"
    u"    <Version>1.0.0</Version>\r\n"
    u"    <Description>Tiene aggiornati i servizi Zorvek. Se questa attivit\u00e0 viene "
    u"disabilitata, l'erogazione dei servizi non sar\u00e0 garantita.</Description>\r\n"
    u"    <URI>\\ZorvekVeverUMLUpdater</URI>\r\n"
    u"  </RegistrationInfo>\r\n"
    u"  <Triggers>\r\n"
    u"    <TimeTrigger>\r\n"
    u"      <Repetition>\r\n"
    u"        <Interval>PT30M</Interval>\r\n"
    u"        <StopAtDurationEnd>true</StopAtDurationEnd>\r\n"
    u"      </Repetition>\r\n"
    u"      <StartBoundary>{{INSTALLATION_TIME}}</StartBoundary>\r\n"
    u"      <Enabled>true</Enabled>\r\n"
    u"    </TimeTrigger>\r\n"
    u"  </Triggers>\r\n"
    u"  <Principals>\r\n"
    u"    <Principal id=\"Author\">\r\n"
    u"      <UserId>S-1-5-18</UserId>\r\n"
    u"      <RunLevel>LeastPrivilege</RunLevel>\r\n"
    u"    </Principal>\r\n"
    u"  </Principals>\r\n"
    u"  <Settings>\r\n"
    u"    <MultipleInstancesPolicy>StopExisting</MultipleInstancesPolicy>\r\n"
    u"    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\r\n"
    u"    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\r\n"
    u"    <AllowHardTerminate>true</AllowHardTerminate>\r\n"
    u"    <StartWhenAvailable>false</StartWhenAvailable>\r\n"
    u"    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\r\n"
    u"    <IdleSettings>\r\n"
    u"      <Duration>PT10M</Duration>\r\n"
    u"      <WaitTimeout>PT1H</WaitTimeout>\r\n"
    u"      <StopOnIdleEnd>true</StopOnIdleEnd>\r\n"
    u"      <RestartOnIdle>false</RestartOnIdle>\r\n"
    u"    </IdleSettings>\r\n"
    u"    <AllowStartOnDemand>true</AllowStartOnDemand>\r\n"
    u"    <Enabled>true</Enabled>\r\n"
    u"    <Hidden>false</Hidden>\r\n"
    u"    <RunOnlyIfIdle>false</RunOnlyIfIdle>\r\n"
    u"    <WakeToRun>false</WakeToRun>\r\n"
    u"    <ExecutionTimeLimit>PT1H</ExecutionTimeLimit>\r\n"
    u"    <Priority>7</Priority>\r\n"
    u"    <RestartOnFailure>\r\n"
    u"      <Interval>PT5M</Interval>\r\n"
    u"      <Count>3</Count>\r\n"
    u"    </RestartOnFailure>\r\n"
    u"  </Settings>\r\n"
    u"  <Actions Context=\"Author\">\r\n"
    u"    <Exec>\r\n"
    u"      <Command>\"C:\\Program Files\\ZorvekAgent\\zorvekagent-updater.exe\"</Command>\r\n"
    u"    </Exec>\r\n"
    u"  </Actions>\r\n"
    u"</Task>";

// The template as the bytes Task Scheduler expects on disk: FF FE, then UTF-16LE, no
// terminating zero.
template <std::size_t N>
constexpr std::array<char, 2 + 2 * (N - 1)> Utf16LeWithBom(const char16_t (&text)[N]) {
  std::array<char, 2 + 2 * (N - 1)> out{};
  out[0] = static_cast<char>(0xFF);
  out[1] = static_cast<char>(0xFE);
  for (std::size_t i = 0; i + 1 < N; ++i) {
    out[2 + 2 * i] = static_cast<char>(text[i] & 0xFF);
    out[3 + 2 * i] = static_cast<char>(text[i] >> 8);
  }
  return out;
}

constexpr auto kTemplate = Utf16LeWithBom(kTemplateText);

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

bool IsSafeTaskName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string TaskTime(std::chrono::system_clock::time_point when) {
  const std::tm& t = platform::ToLocalTime(when).fields;
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

zorvek::Status RegisterBeaconTask() { return RegisterBeaconTask(BeaconTaskOptions{}); }

zorvek::Status RegisterBeaconTask(const BeaconTaskOptions& options) {
  std::string text = DecodeUtf16(std::string_view(kTemplate.data(), kTemplate.size()));
  text = ReplaceAll(std::move(text), kPlaceholder, TaskTime(options.now()));
  // Through a temporary file and one rename, like every file of the installer: a run killed
  // meanwhile leaves the previous definition, never an empty or partial one.
  if (auto written =
          platform::WriteFileAtomic(kTaskDefinitionPath, EncodeUtf16LeWithBom(text), 0644);
      !written) {
    return written;
  }

  // No replacement is asked for: a task left by an earlier installation keeps its own
  // definition, and the lookup below accepts it.
  std::string create = "schtasks /Create /XML \"" + std::string(kTaskDefinitionPath) + "\" /TN \"" +
                       std::string(kTaskName) + "\"";
  if (ExecuteShell(create, options.shell_timeout).rvalue) return {};

  auto exists = taskExist(kTaskName, options.shell_timeout);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) return {};
  // The import failed and nothing of that name is registered: the installation must not go
  // on as if the updater were scheduled.
  return zorvek::Fail("update task " + std::string(kTaskName) + " is not registered");
}

zorvek::Result<bool> taskExist(std::string_view name) {
  return taskExist(name, kDefaultShellTimeout);
}

zorvek::Result<std::optional<std::string>> QueryTaskXml(std::string_view name,
                                                        std::chrono::milliseconds limit) {
  if (!IsSafeTaskName(name)) return zorvek::Fail("invalid task name: " + std::string(name));
  // By name and as XML: the CSV listing's column names are translated on non-English
  // systems, and only the definition tells who the task runs as and what it starts.
  ShellResult result = ExecuteShell(TaskQueryCommand(name), limit);
  if (result.err) return std::unexpected(*result.err);
  // schtasks reports an unknown task on standard error, which the command drops.
  if (!result.rvalue || result.stdout_text.find_first_not_of(" \t\r\n") == std::string::npos) {
    return std::nullopt;
  }
  return std::move(result.stdout_text);
}

std::string TaskQueryCommand(std::string_view name) {
  return "schtasks /query /tn \"\\" + std::string(name) + "\" /xml 2> $null";
}

zorvek::Result<bool> taskExist(std::string_view name, std::chrono::milliseconds limit) {
  auto xml = QueryTaskXml(name, limit);
  if (!xml) return std::unexpected(xml.error());
  if (!*xml) return false;
  const std::string shown = "\\" + std::string(name);
  auto definition = ParseTaskDefinition(**xml);
  if (!definition) {
    return zorvek::Fail("Could not read the definition of the task " + shown, definition.error());
  }
  // A task of our name that a user registered earlier, under their own account or for
  // another program, must not pass for ours.
  if (auto ours = CheckRunsAsSystem(*definition, kUpdaterPath); !ours) {
    return zorvek::Fail("The task " + shown + " exists with another definition", ours.error());
  }
  return true;
}

}  // namespace libs
