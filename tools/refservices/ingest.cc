/*
 * Accepts every GET or POST on any path with 200 and an empty JSON object, and logs each request
 * to standard error; the options are not read.
 */
#include "tools/refservices/ingest.h"

#include <iostream>

namespace refservices {

void MountIngest(httplib::Server& server, const Options&) {
  auto accept = [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  };
  server.Get(R"(/.*)", accept);
  server.Post(R"(/.*)", accept);
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::cerr << "ingest: " << req.method << " " << req.target << " -> " << res.status << "\n";
  });
}

}  // namespace refservices
