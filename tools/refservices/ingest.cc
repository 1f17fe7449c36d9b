#include "tools/refservices/ingest.h"

#include <charconv>
#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

namespace refservices {
namespace {

using nlohmann::json;

std::optional<int> ParseInt(std::string_view text, int low, int high) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// The sentry_key of "Sentry sentry_version=7, sentry_client=..., sentry_key=...".
std::string KeyFromAuthHeader(std::string_view header) {
  if (!header.starts_with("Sentry ")) return "";
  header.remove_prefix(7);
  while (!header.empty()) {
    std::size_t comma = header.find(',');
    std::string_view pair = header.substr(0, comma);
    while (pair.starts_with(' ')) pair.remove_prefix(1);
    while (pair.ends_with(' ')) pair.remove_suffix(1);
    if (pair.starts_with("sentry_key=")) return std::string(pair.substr(11));
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return "";
}

// The event payloads of an envelope: a header line, then items, each a header line and a
// payload of the header's length, or up to the next line feed when it gives none.
zorvek::Result<std::vector<std::string>> EventsOf(std::string_view body) {
  std::vector<std::string> events;
  std::size_t pos = body.find('\n');
  if (pos == std::string_view::npos) return zorvek::Fail("envelope without items");
  if (!json::accept(body.substr(0, pos))) return zorvek::Fail("envelope header is not JSON");
  ++pos;
  while (pos < body.size()) {
    std::size_t eol = body.find('\n', pos);
    std::string_view line = body.substr(pos, eol == std::string_view::npos ? eol : eol - pos);
    if (line.empty()) {  // a trailing line feed
      pos = eol == std::string_view::npos ? body.size() : eol + 1;
      continue;
    }
    json item = json::parse(line, nullptr, false);
    if (!item.is_object()) return zorvek::Fail("item header is not a JSON object");
    if (eol == std::string_view::npos) return zorvek::Fail("item without payload");
    pos = eol + 1;
    std::string_view payload;
    if (item.contains("length")) {
      if (!item["length"].is_number_unsigned()) return zorvek::Fail("bad item length");
      std::size_t length = item["length"].get<std::size_t>();
      if (length > body.size() - pos) return zorvek::Fail("item longer than the envelope");
      payload = body.substr(pos, length);
      pos += length;
      if (pos < body.size() && body[pos] == '\n') ++pos;
    } else {
      std::size_t end = body.find('\n', pos);
      payload = body.substr(pos, end == std::string_view::npos ? end : end - pos);
      pos = end == std::string_view::npos ? body.size() : end + 1;
    }
    if (item.value("type", "") == "event") {
      if (!json::accept(payload)) return zorvek::Fail("event is not JSON");
      events.emplace_back(payload);
    }
  }
  return events;
}

void Answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

IngestOptions IngestOptionsFrom(const Options& options) {
  IngestOptions o;
  std::string project = options.Get("ingest-project", o.project);
  if (ParseInt(project, 1, 1'000'000'000)) o.project = project;
  o.key = options.Get("ingest-key", o.key);
  o.record_path = options.Get("ingest-record");
  if (auto v = ParseInt(options.Get("ingest-delay-ms", "0"), 0, 600'000)) o.delay_ms = *v;
  if (auto v = ParseInt(options.Get("ingest-status", "200"), 200, 599)) o.status = *v;
  return o;
}

void MountIngest(httplib::Server& server, const Options& options) {
  MountIngest(server, IngestOptionsFrom(options));
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::cerr << "ingest: " << req.method << " " << req.path << " -> " << res.status << "\n";
  });
}

std::string RecordLine(std::string_view event_json) {
  json event = json::parse(event_json, nullptr, false);
  json line = json::object();
  if (!event.is_object()) return line.dump();
  for (const char* key :
       {"event_id", "timestamp", "level", "tags", "extra", "environment", "release"}) {
    if (event.contains(key)) line[key] = event[key];
  }
  if (event.contains("message")) {
    const json& m = event["message"];
    if (m.is_string()) {
      line["message"] = m;
    } else if (m.is_object()) {
      line["message"] = m.value("formatted", m.value("message", ""));
    }
  } else if (event.contains("logentry")) {
    const json& l = event["logentry"];
    if (l.is_object()) line["message"] = l.value("formatted", l.value("message", ""));
  }
  return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

void MountIngest(httplib::Server& server, const IngestOptions& options) {
  struct State {
    IngestOptions options;
    std::mutex record_mutex;
  };
  auto state = std::make_shared<State>();
  state->options = options;
  server.Post(R"(/api/([^/]+)/envelope/)",
              [state](const httplib::Request& req, httplib::Response& res) {
                const IngestOptions& o = state->options;
                if (o.delay_ms > 0)
                  std::this_thread::sleep_for(std::chrono::milliseconds(o.delay_ms));
                if (req.matches[1] != o.project)
                  return Answer(res, 404, {{"detail", "unknown project"}});
                std::string key = KeyFromAuthHeader(req.get_header_value("X-Sentry-Auth"));
                if (key.empty()) key = req.get_param_value("sentry_key");
                if (key.empty()) return Answer(res, 401, {{"detail", "missing authorization"}});
                if (key != o.key) return Answer(res, 403, {{"detail", "invalid key"}});
                if (o.status < 200 || o.status > 299) {
                  return Answer(res, o.status, {{"detail", "refused as configured"}});
                }
                auto events = EventsOf(req.body);
                if (!events) return Answer(res, 400, {{"detail", events.error().text}});
                std::string id;
                if (!o.record_path.empty() && !events->empty()) {
                  std::lock_guard lock(state->record_mutex);
                  std::ofstream record(o.record_path, std::ios::app | std::ios::binary);
                  for (const auto& event : *events) record << RecordLine(event) << '\n';
                  record.flush();
                  if (!record) return Answer(res, 500, {{"detail", "cannot record the event"}});
                }
                if (!events->empty()) {
                  json first = json::parse((*events)[0], nullptr, false);
                  if (first.is_object()) id = first.value("event_id", "");
                }
                Answer(res, 200, {{"id", id}});
              });
}

}  // namespace refservices
