// The doctor's output: one line per check and a summary, or one JSON document.
#pragma once

#include <string>

#include "doctor/check.h"

namespace doctor {

struct ReportMeta {
  std::string version;  // the build's version text
  std::string time;     // when the doctor ran, RFC 3339 UTC
};

// "[ OK ] Name: reason" lines ("[FAIL]", "[INFO]", "[SKIP]"), then the summary line.
std::string RenderText(const Report& report);

// The JSON document (README: "JSON output"), with a line feed at the end.
std::string RenderJson(const Report& report, const ReportMeta& meta);

// 0 when no check failed, else 1.
int ExitStatus(const Report& report);

}  // namespace doctor
