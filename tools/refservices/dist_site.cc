/*
 * Serves a downloadable updater over httplib, with options that make it refuse HEAD, fail the
 * first GETs or announce a wrong length. ParseDistSiteOptions turns the --dist-* command-line
 * values into DistSiteOptions. MountDistributionSite then registers a root page, a request logger
 * and one updater route. The payload, either a built-in script or a file on disk, is shared by
 * pointer with the route's handler. A shared atomic counter of GETs decides which downloads fail.
 * Bodies go out through content providers that the server calls with growing offsets.
 */
#include "tools/refservices/dist_site.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <vector>

namespace refservices {
namespace {

// Upper bound, in bytes, of one read from the served file (256 KiB).
constexpr std::size_t kChunk = 256 * 1024;

zorvek::Result<int> ParseInt(const std::string& key, const std::string& text) {
  std::string_view digits = text;
  // std::from_chars rejects a leading plus, so it is stripped here to accept "+1". Inputs such as
  // "1x", "" and values that overflow int still fail.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return zorvek::Fail("--" + key + ": not a whole number: " + text);
  }
  return value;
}

// What the updater answers carry: a length and, for GET, the bytes in chunks.
struct Payload {
  std::string inline_body;  // used when path is empty
  std::string path;
};

zorvek::Result<std::uint64_t> PayloadSize(const Payload& payload) {
  // The file's size is read again on each call, so a file replaced after mount is announced at its
  // new size.
  if (payload.path.empty()) return payload.inline_body.size();
  std::error_code ec;
  auto size = std::filesystem::file_size(payload.path, ec);
  if (ec) return zorvek::Fail(payload.path + ": " + ec.message());
  return static_cast<std::uint64_t>(size);
}

}  // namespace

zorvek::Result<DistSiteOptions> ParseDistSiteOptions(const Options& options) {
  DistSiteOptions out;
  for (const auto& [key, values] : options.values) {
    // Keys of other services are skipped, and dist-port is left for the program to read. Every
    // other dist-* key must be one of those below.
    if (!key.starts_with("dist-") || key == "dist-port" || values.empty()) continue;
    // When an option is repeated, the last value wins.
    const std::string& value = values.back();
    if (key == "dist-refuse-head") {
      if (value != "true" && value != "1" && value != "false" && value != "0") {
        return zorvek::Fail("--dist-refuse-head: true or false");
      }
      out.refuse_head = value == "true" || value == "1";
    } else if (key == "dist-fail-gets") {
      auto n = ParseInt(key, value);
      if (!n) return std::unexpected(n.error());
      if (*n < 0) return zorvek::Fail("--dist-fail-gets: must not be negative");
      out.fail_gets = *n;
    } else if (key == "dist-wrong-length") {
      auto n = ParseInt(key, value);
      if (!n) return std::unexpected(n.error());
      // Only an error of one byte, in either direction, is allowed.
      if (*n != 1 && *n != -1) return zorvek::Fail("--dist-wrong-length: +1 or -1");
      out.wrong_length = *n;
    } else if (key == "dist-file") {
      if (value.empty()) return zorvek::Fail("--dist-file: a file path is needed");
      out.file = value;
    } else if (key == "dist-channel") {
      // The channel becomes one segment of the route path, so a slash would change the route.
      if (value.empty() || value.find('/') != std::string::npos) {
        return zorvek::Fail("--dist-channel: a single path segment is needed");
      }
      out.channel = value;
    } else {
      return zorvek::Fail("unknown option --" + key);
    }
  }
  return out;
}

std::string DefaultUpdaterScript() {
  return "#!/bin/sh\n"
         "# Stand-in for zorvekagent-updater.exe, served by the reference distribution site.\n"
         "echo \"ZorvekAgent updater 1.15.6: checking for updates...\"\n"
         "echo \"Agent is up to date.\"\n";
}

zorvek::Status MountDistributionSite(httplib::Server& server, const DistSiteOptions& options) {
  auto payload = std::make_shared<Payload>();
  if (options.file.empty()) {
    payload->inline_body = DefaultUpdaterScript();
  } else {
    payload->path = options.file;
    // A missing or unreadable file fails here, at mount, instead of on the first request.
    if (auto size = PayloadSize(*payload); !size) return std::unexpected(size.error());
  }
  // The counter is shared by every request thread, so it is atomic.
  auto gets = std::make_shared<std::atomic<int>>(0);

  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("Zorvek reference distribution site\n", "text/plain");
  });
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::cerr << "dist: " << req.method << " " << req.target << " -> " << res.status << "\n";
  });

  // httplib sends HEAD requests to the GET handlers and leaves the body out.
  std::string path = "/windows/zorvekagent/" + options.channel + "/zorvekagent-updater.exe";
  // options is captured by value, so the handler no longer depends on the caller's DistSiteOptions
  // after mount.
  server.Get(path, [payload, gets, options](const httplib::Request& req, httplib::Response& res) {
    bool head = req.method == "HEAD";
    if (head && options.refuse_head) {
      res.status = 405;
      res.set_header("Allow", "GET");
      return;
    }
    // fetch_add returns the count before this GET. With fail_gets 2, the GETs that see 0 and 1
    // answer 503 and the third is served. HEAD requests never count.
    if (!head && gets->fetch_add(1) < options.fail_gets) {
      res.status = 503;
      res.set_content("temporarily unavailable\n", "text/plain");
      return;
    }
    auto size = PayloadSize(*payload);
    if (!size) {
      res.status = 500;
      res.set_content(size.error().text + "\n", "text/plain");
      return;
    }
    std::uint64_t length = *size;
    // Only HEAD announces the altered length. For example, a 120-byte payload with wrong_length -1
    // announces 119, while GET still sends 120.
    if (head)
      length = static_cast<std::uint64_t>(static_cast<std::int64_t>(length) + options.wrong_length);
    if (payload->path.empty()) {
      res.set_content_provider(
          length, "application/octet-stream",
          [payload](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
            // Returning false ends the body once the offset reaches the end of the inline text.
            if (offset >= payload->inline_body.size()) return false;
            want = std::min(want, payload->inline_body.size() - offset);
            return sink.write(payload->inline_body.data() + offset, want);
          });
      return;
    }
    // The file is read piece by piece as the answer goes out, never held whole.
    auto in = std::make_shared<std::ifstream>(payload->path, std::ios::binary);
    // Each request opens its own stream, so concurrent downloads keep separate read positions.
    // Each call seeks to the requested offset and sends at most kChunk bytes, and a read that
    // yields nothing ends the body.
    res.set_content_provider(length, "application/octet-stream",
                             [in](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
                               in->seekg(static_cast<std::streamoff>(offset));
                               std::vector<char> buffer(std::min(want, kChunk));
                               in->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                               auto got = static_cast<std::size_t>(in->gcount());
                               if (got == 0) return false;
                               return sink.write(buffer.data(), got);
                             });
  });
  return {};
}

void MountDistributionSite(httplib::Server& server, const Options& options) {
  auto parsed = ParseDistSiteOptions(options);
  // A parse failure is turned into a failed Status, so both kinds of failure take the same exit
  // path below.
  zorvek::Status mounted = parsed ? MountDistributionSite(server, *parsed)
                                  : zorvek::Status(std::unexpected(parsed.error()));
  if (!mounted) {
    std::cerr << "zorvek-refservices: " << mounted.error().text << "\n";
    std::exit(2);
  }
}

}  // namespace refservices
