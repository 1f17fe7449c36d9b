// The update task as Task Scheduler holds it: registered, run as the local system account,
// with the updater as its command.
#pragma once

#include <optional>
#include <string>

#include "doctor/check.h"
#include "doctor/installation_checks.h"

namespace doctor {

struct TaskFindings {
  Check check;                                // install.task
  std::optional<std::string> definition_xml;  // the registered definition, for the bundle
};

TaskFindings CheckTask(const InstallationOptions& options);

}  // namespace doctor
