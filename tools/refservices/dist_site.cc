#include "tools/refservices/dist_site.h"

#include <iostream>

namespace refservices {

void MountDistributionSite(httplib::Server& server, const Options&) {
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("Zorvek reference distribution site\n", "text/plain");
  });
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::cerr << "dist: " << req.method << " " << req.target << " -> " << res.status << "\n";
  });
}

}  // namespace refservices
