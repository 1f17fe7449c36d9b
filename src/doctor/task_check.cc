#include "doctor/task_check.h"

#include "libs/task.h"
#include "libs/task_definition.h"

namespace doctor {

TaskFindings CheckTask(const InstallationOptions& options) {
  TaskFindings out;
  out.check = Make("install.task", "Update task", Outcome::kPass, "");
  Check& check = out.check;
  const std::string name = "\\" + std::string(libs::kTaskName);
  check.details.emplace_back("task", name);
  auto xml = libs::QueryTaskXml(libs::kTaskName, options.task_query_limit);
  if (!xml) {
    check.outcome = Outcome::kFail;
    check.reason = "the task could not be looked up: " + xml.error().text;
    return out;
  }
  if (!*xml) {
    check.outcome = Outcome::kFail;
    check.reason = "missing task: " + name + " is not registered";
    return out;
  }
  out.definition_xml = **xml;
  auto definition = libs::ParseTaskDefinition(**xml);
  if (!definition) {
    check.outcome = Outcome::kFail;
    check.reason =
        name + " is registered, but its definition cannot be read: " + definition.error().text;
    return out;
  }
  std::string users, commands;
  for (const auto& p : definition->principals) {
    users += (users.empty() ? "" : ", ") + (p.user_id.empty() ? p.group_id : p.user_id);
  }
  for (const auto& e : definition->execs) {
    commands +=
        (commands.empty() ? "" : ", ") + e.command + (e.arguments.empty() ? "" : " " + e.arguments);
  }
  check.details.emplace_back("user", users);
  check.details.emplace_back("command", commands);
  if (auto ours = libs::CheckRunsAsSystem(*definition, libs::kUpdaterPath); !ours) {
    check.outcome = Outcome::kFail;
    check.reason = name + " is registered with another definition: " + ours.error().text;
    return out;
  }
  check.reason =
      name + " is registered, runs " + commands + " as the local system account (" + users + ")";
  return out;
}

}  // namespace doctor
