// Placeholder driver until the installation sequence lands.
#include "environments/environments.h"
#include "platform/platform.h"

int main() {
  (void)platform::WriteStdout(std::string("Current ZorvekAgent Setup Version: ") +
                              std::string(environments::AGENT_SHORT_SHA));
  return 1;
}
