#include "service/service_ops.h"

#include "platform/service_control.h"

namespace ls::service {

using platform::ServiceState;
using platform::ServiceStatus;

bool ServiceIsInstalled(std::string_view machine, std::string_view name) {
  return machine.empty() && platform::ServiceExists(name);
}

bool ServiceIsRunning(std::string_view machine, std::string_view name) {
  ServiceStatus status;
  return machine.empty() && platform::QueryServiceStatus(name, status) &&
         status.state == ServiceState::Running;
}

bool StopService(std::string_view machine, std::string_view name) {
  if (!machine.empty() || !platform::ServiceExists(name)) return false;
  const bool sent = platform::SendStopControl(name);
  ServiceStatus status;
  if (!platform::QueryServiceStatus(name, status)) return false;
  // A refused stop control (another account's service) would leave the state
  // unchanged for ever: report it as it is instead of waiting.
  if (!sent) return status.state == ServiceState::Stopped;
  while (status.state != ServiceState::Stopped) {
    const uint32_t previous = status.checkpoint;
    platform::SleepMs(status.waitHintMs);
    if (!platform::QueryServiceStatus(name, status)) break;
    if (status.checkpoint < previous) break;
  }
  return status.state == ServiceState::Stopped;
}

}  // namespace ls::service
