#include "doctor/report.h"

#include <nlohmann/json.hpp>

namespace doctor {
namespace {

const char* Mark(Outcome o) {
  switch (o) {
    case Outcome::kPass:
      return "[ OK ]";
    case Outcome::kFail:
      return "[FAIL]";
    case Outcome::kInfo:
      return "[INFO]";
    case Outcome::kSkip:
      return "[SKIP]";
  }
  return "[????]";
}

struct Counts {
  int pass = 0, fail = 0, info = 0, skip = 0;
};

Counts Count(const Report& report) {
  Counts c;
  for (const Check& check : report.checks) {
    switch (check.outcome) {
      case Outcome::kPass:
        ++c.pass;
        break;
      case Outcome::kFail:
        ++c.fail;
        break;
      case Outcome::kInfo:
        ++c.info;
        break;
      case Outcome::kSkip:
        ++c.skip;
        break;
    }
  }
  return c;
}

}  // namespace

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kPass:
      return "pass";
    case Outcome::kFail:
      return "fail";
    case Outcome::kInfo:
      return "info";
    case Outcome::kSkip:
      return "skip";
  }
  return "unknown";
}

std::string RenderText(const Report& report) {
  std::string out;
  for (const Check& check : report.checks) {
    out += Mark(check.outcome);
    out += ' ';
    out += check.name;
    out += ": ";
    out += check.reason;
    out += '\n';
  }
  Counts c = Count(report);
  out += c.fail == 0 ? "All checks passed"
                     : std::to_string(c.fail) + " of " + std::to_string(report.checks.size()) +
                           " checks failed";
  out += " (" + std::to_string(c.pass) + " passed, " + std::to_string(c.fail) + " failed, " +
         std::to_string(c.info) + " for information, " + std::to_string(c.skip) + " skipped)\n";
  return out;
}

std::string RenderJson(const Report& report, const ReportMeta& meta) {
  using json = nlohmann::ordered_json;
  json doc;
  doc["tool"] = "zorvekagent-doctor";
  doc["version"] = meta.version;
  doc["time"] = meta.time;
  Counts c = Count(report);
  doc["ok"] = c.fail == 0;
  doc["summary"] = {{"passed", c.pass}, {"failed", c.fail}, {"info", c.info}, {"skipped", c.skip}};
  json checks = json::array();
  for (const Check& check : report.checks) {
    json details = json::object();
    for (const auto& [key, value] : check.details) details[key] = value;
    checks.push_back({{"id", check.id},
                      {"name", check.name},
                      {"status", OutcomeName(check.outcome)},
                      {"reason", check.reason},
                      {"details", details}});
  }
  doc["checks"] = std::move(checks);
  // Texts from files and servers may hold bytes that are not UTF-8: they become U+FFFD.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

int ExitStatus(const Report& report) { return Count(report).fail == 0 ? 0 : 1; }

}  // namespace doctor
