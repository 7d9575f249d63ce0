/*
 * Runs the service object in one of four ways: install, uninstall, foreground, or under the
 * service manager. Install calls the before-install hook, creates the service from the object's
 * settings, and then calls the after-install hook. RunService blocks stop signals, reports the
 * start, and starts the service. It then loops on stop signals until ServiceStop agrees to stop.
 * Every status report shares the checkpoint_ counter.
 */
#include "service/service_application.h"

#include <exception>
#include <iostream>
#include <string>

#include "platform/platform.h"
#include "service/entry_point.h"

namespace ls::service {

using platform::ServiceState;

// Install takes precedence over uninstall, and uninstall over foreground; with no flag set, the
// process hands itself to the service manager.
int ServiceApplication::Run(const RunOptions& options) {
  if (options.install) {
    Install(options.silent);
    return 0;
  }
  if (options.uninstall) {
    Uninstall(options.silent);
    return 0;
  }
  if (options.foreground) return RunForeground();
  return Dispatch();
}

void ServiceApplication::Install(bool silent) {
  try {
    service_.ServiceBeforeInstall();
    platform::ServiceDefinition def;
    def.name = service_.Name;
    def.displayName = service_.DisplayName;
    def.binaryPath = platform::ExecutablePath();
    def.account = service_.ServiceStartName;
    def.startType = service_.StartType;
    platform::CreateService(def, service_.Password);
    try {
      service_.ServiceAfterInstall();
    } catch (...) {
      // If the after-install hook throws, the new service is deleted again. A failure of that
      // delete is swallowed so that the hook's own exception is the one rethrown.
      try {
        platform::DeleteService(service_.Name);
      } catch (...) {
      }
      throw;
    }
    if (!silent) std::cout << "Service installed successfully" << std::endl;
  } catch (const std::exception& e) {
    std::cout << "Service \"" << service_.DisplayName << "\" failed to install with error: \""
              << e.what() << "\"" << std::endl;
  }
  // The password is overwritten with zeros at its full length whether the install succeeded or
  // not.
  service_.Password.assign(service_.Password.size(), '\0');
}

void ServiceApplication::Uninstall(bool silent) {
  try {
    platform::DeleteService(service_.Name);
    if (!silent) std::cout << "Service uninstalled successfully" << std::endl;
  } catch (const std::exception& e) {
    std::cout << "Service \"" << service_.DisplayName << "\" failed to uninstall with error: \""
              << e.what() << "\"" << std::endl;
  }
}

int ServiceApplication::Dispatch() {
  std::string failure;
  if (!platform::RunAsService(service_.Name, [this] { RunService(); }, failure)) {
    // Started by hand: there is no service manager to connect to.
    platform::WriteEvent(platform::ExecutableFileName(), platform::EventType::Error, 0, 0,
                         failure);
  }
  // The exit code is 0 even when no service manager could be reached; that failure only goes to
  // the event log.
  return 0;
}

void ServiceApplication::ReportStatus(ServiceState state) {
  // Steady states reset the checkpoint and each pending report raises it. For example,
  // StartPending gives 1, Running gives 0, and StopPending gives 1 again.
  if (state == ServiceState::Running || state == ServiceState::Stopped) checkpoint_ = 0;
  else ++checkpoint_;
  platform::ReportServiceStatus(service_.Name, {state, checkpoint_, service_.WaitHint});
}

int ServiceApplication::RunService() {
  // Blocked before any thread exists, so the module's threads inherit it and
  // only WaitForStopSignal takes the stop control.
  platform::BlockStopSignals();
  platform::IgnoreBrokenPipe();
  // Every connection holds a descriptor.
  platform::RaiseOpenFileLimit();
  ReportStatus(ServiceState::StartPending);
  bool started = true;
  try {
    service_.ServiceStart(started);
  } catch (const std::exception& e) {
    platform::WriteEvent(service_.Name, platform::EventType::Error, 0, 0,
                         std::string("Service failed on start: ") + e.what());
    started = false;
  }
  if (!started) {
    ReportStatus(ServiceState::Stopped);
    return 0;
  }
  ReportStatus(ServiceState::Running);
  for (;;) {
    platform::WaitForStopSignal();
    ReportStatus(ServiceState::StopPending);
    // This starts true, so a ServiceStop that throws before changing it still ends the loop. Only
    // a false result goes back to Running and waits for the next stop signal.
    bool stopped = true;
    try {
      service_.ServiceStop(stopped);
    } catch (const std::exception& e) {
      platform::WriteEvent(service_.Name, platform::EventType::Error, 0, 0,
                           std::string("Service failed on stop: ") + e.what());
    }
    if (stopped) break;
    ReportStatus(ServiceState::Running);
  }
  ReportStatus(ServiceState::Stopped);
  return 0;
}

}  // namespace ls::service
