#pragma once
// The service manager as this system sees it, over systemd:
// - a service is a unit file ROOT/etc/systemd/system/NAME.service (plus its key
//   "\SYSTEM\CurrentControlSet\Services\NAME" in the registry file);
// - the running service keeps ROOT/run/NAME.pid and ROOT/run/NAME.status
//   (state, checkpoint, wait hint) up to date and reports the same to systemd
//   through sd_notify;
// - the stop control is SIGTERM to the pid of the running service.
// Failures are thrown as ls::Error carrying the system's text for them.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ls::platform {

enum class ServiceState { Stopped, StartPending, StopPending, Running };

struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  uint32_t checkpoint = 0;
  uint32_t waitHintMs = 0;
};

enum class ServiceStartType { Automatic, Manual };

struct ServiceDefinition {
  std::string name;         // the service name, also the unit's file name
  std::string displayName;  // Description= of the unit
  std::string binaryPath;   // full path of the executable to start
  std::string account;      // empty: root, the local system account
  ServiceStartType startType = ServiceStartType::Manual;
};

std::string UnitFilePath(std::string_view name);
std::string PidFilePath(std::string_view name);
std::string StatusFilePath(std::string_view name);
// The service's own registry key, created with the service and deleted with it.
std::string ServiceRegistryKey(std::string_view name);

// The unit file, pid file and status file exist on POSIX only.
// The unit text for a definition (what CreateService writes); throws when the
// definition cannot be expressed in a unit file (line breaks in a path).
std::string UnitFileText(const ServiceDefinition& def);

// True when the service's unit file exists.
bool ServiceExists(std::string_view name);
// Writes the unit file and creates the service's registry key. Throws when
// the name is unusable, the account does not exist, the service already
// exists, or the file cannot be written. The account's password is passed over
// here (systemd needs none, so none is ever stored); Windows hands it to the
// service control manager.
void CreateService(const ServiceDefinition& def, std::string_view password = {});
// Removes the unit file and the service's registry key.
void DeleteService(std::string_view name);

// The service's current status; false when the service does not exist. A
// service whose recorded process is gone counts as stopped.
bool QueryServiceStatus(std::string_view name, ServiceStatus& status);
// Sends the stop control (SIGTERM) to the running service's process; false
// when no live process of this service is recorded.
bool SendStopControl(std::string_view name);

// --- inside the running service -------------------------------------------

// True when systemd (or anything speaking its protocol) started the process.
bool UnderServiceManager();
// Connects to the service manager and runs body as the service NAME (here in
// the calling thread when UnderServiceManager(); on Windows in ServiceMain,
// from StartServiceCtrlDispatcher). False, with the system's text for it in
// failure, when no service manager started the process.
bool RunAsService(std::string_view name, const std::function<void()>& body,
                  std::string& failure);
// Records the status for -STOP (status file, and the pid file while the
// process lives) and tells systemd: READY=1 on running, STOPPING=1 on stop
// pending, STATUS= always, EXTEND_TIMEOUT_USEC= with the wait hint while pending.
void ReportServiceStatus(std::string_view name, const ServiceStatus& status);

// Blocks SIGTERM and SIGINT in the calling thread (and in every thread it
// creates afterwards), so that WaitForStopSignal can take them. (Windows: the
// console's Ctrl+C and the service's stop control both wake WaitForStopSignal.)
void BlockStopSignals();
// Waits for SIGTERM or SIGINT, blocked earlier with BlockStopSignals; returns
// the signal number.
int WaitForStopSignal();

// A peer that closes its connection early must not end the process.
void IgnoreBrokenPipe();

// Sleeps the given number of milliseconds.
void SleepMs(uint32_t ms);

}  // namespace ls::platform
