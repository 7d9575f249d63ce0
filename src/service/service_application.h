#pragma once
// What the service object relies on from a service framework: install,
// uninstall, or run under the service manager with the status reports.
#include <cstdint>

#include "platform/service_control.h"
#include "service/tmc_service.h"

namespace ls::service {

struct RunOptions {
  bool install = false;
  bool uninstall = false;
  bool silent = false;
  bool foreground = false;  // -RUN
};

class ServiceApplication {
 public:
  explicit ServiceApplication(TMCService& service) : service_(service) {}
  // Install, uninstall, -RUN, or the service itself; the process's exit code.
  int Run(const RunOptions& options);

 private:
  void Install(bool silent);
  void Uninstall(bool silent);
  int Dispatch();
  int RunService();
  void ReportStatus(platform::ServiceState state);

  TMCService& service_;
  uint32_t checkpoint_ = 0;
};

}  // namespace ls::service
