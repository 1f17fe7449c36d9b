#include "doctor/task_check.h"

#include "libs/task.h"

namespace doctor {

TaskFindings CheckTask(const InstallationOptions& options) {
  TaskFindings out;
  out.check = Make("install.task", "Update task", Outcome::kPass, "");
  const std::string name = "\\" + std::string(libs::kTaskName);
  out.check.details.emplace_back("task", name);
  auto exists = libs::taskExist(libs::kTaskName, options.task_query_limit);
  if (!exists) {
    out.check.outcome = Outcome::kFail;
    out.check.reason = "the task list could not be read: " + exists.error().text;
  } else if (!*exists) {
    out.check.outcome = Outcome::kFail;
    out.check.reason = "missing task: " + name + " is not registered";
  } else {
    out.check.reason = name + " is registered";
  }
  return out;
}

}  // namespace doctor
