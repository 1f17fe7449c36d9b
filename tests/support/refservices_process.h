// The built reference services (zorvek-refservices) as a background process for end-to-end
// tests: started with the given options on the fixed test ports, stopped at the end of the
// test. Clients trust it through SSL_CERT_FILE, which the constructor points at its CA file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "test_machine.h"

namespace testing_support {

class RefServicesProcess {
 public:
  // `program` is the built zorvek-refservices; `options` come after its own --ca-file and
  // --ready-file. Waits until every service listens; throws std::runtime_error when the
  // program does not come up.
  RefServicesProcess(const std::string& program, const std::vector<std::string>& options);
  ~RefServicesProcess();
  RefServicesProcess(const RefServicesProcess&) = delete;
  RefServicesProcess& operator=(const RefServicesProcess&) = delete;

  std::filesystem::path ca_file() const { return dir_.path() / "ca.pem"; }
  // What the services logged so far on standard error, one line per request.
  std::string Log() const;

 private:
  TempDir dir_;
  int pid_ = -1;
  std::string saved_cert_file_;
  bool had_cert_file_ = false;
};

}  // namespace testing_support
