// The reference error-tracking ingest: takes event envelopes for one project, checks the
// project's key, and records each event as one JSON line so tests and the demo can show
// what the installer reported.
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>

#include "tools/refservices/options.h"

namespace refservices {

struct IngestOptions {
  std::string project = "42";                            // --ingest-project
  std::string key = "0123456789abcdef0123456789abcdef";  // --ingest-key
  std::string record_path;                               // --ingest-record; empty records nothing
  int delay_ms = 0;  // --ingest-delay-ms: wait this long before answering
  int status = 200;  // --ingest-status: answer this instead of accepting
};

// The ingest- options; a value that is not valid keeps its default.
IngestOptions IngestOptionsFrom(const Options& options);

// Registers POST /api/<project>/envelope/ on the server.
void MountIngest(httplib::Server& server, const Options& options);
void MountIngest(httplib::Server& server, const IngestOptions& options);

// One recorded line for an event: event_id, timestamp, level, message (from "message" or
// "logentry"), tags and extra, and environment and release when the event has them.
std::string RecordLine(std::string_view event_json);

}  // namespace refservices
