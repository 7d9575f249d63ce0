// lsserver -RUN: the server module in the foreground until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <iostream>
#include <memory>

#include "server/tlsdm.h"
#include "service/entry_point.h"

namespace ls::service {

int RunForeground() {
  // Blocked before any thread exists, so every thread inherits the mask and
  // the signals wait here for sigwait instead of killing the process.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto module = std::make_unique<server::TLSDM>();
  // The event log has the failure too; in the foreground it is shown here.
  if (!module->StartupError().empty())
    std::cerr << "lsserver: " << module->StartupError() << std::endl;
  if (module->Listening())
    std::cerr << "lsserver: listening on port " << module->BoundPort() << std::endl;

  int signalNumber = 0;
  while (sigwait(&stopSignals, &signalNumber) != 0) {
  }
  module.reset();
  return 0;
}

}  // namespace ls::service
