// lsserver -RUN: the server module in the foreground until SIGINT or SIGTERM.
#include <iostream>
#include <memory>

#include "platform/platform.h"
#include "platform/service_control.h"
#include "server/tlsdm.h"
#include "service/routes.h"
#include "service/entry_point.h"

namespace ls::service {

int RunForeground() {
  // Blocked before any thread exists, so every thread inherits the mask and
  // the signals wait for WaitForStopSignal instead of killing the process.
  platform::BlockStopSignals();
  platform::IgnoreBrokenPipe();
  // Every connection holds a descriptor.
  platform::RaiseOpenFileLimit();

  auto module = std::make_unique<server::TLSDM>(MakeRoutes);
  // The event log has the failure too; in the foreground it is shown here.
  if (!module->StartupError().empty())
    std::cerr << "lsserver: " << module->StartupError() << std::endl;
  if (module->Listener.Listening()) {
    std::cerr << "lsserver: listening on port " << module->Listener.BoundPort();
    if (module->Listener.BoundTlsPort() != 0)
      std::cerr << ", HTTPS on port " << module->Listener.BoundTlsPort();
    std::cerr << std::endl;
  }

  platform::WaitForStopSignal();
  module.reset();
  return 0;
}

}  // namespace ls::service
