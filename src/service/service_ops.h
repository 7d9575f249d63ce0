#pragma once
// The three service-control operations of the entry point. Each takes a
// computer name (empty: this computer, the only one reachable) and a service
// name; none throws: a failure gives the negative answer.
#include <string_view>

namespace ls::service {

// True when the service can be opened (it is installed).
bool ServiceIsInstalled(std::string_view machine, std::string_view name);
// True when the service's current state is running.
bool ServiceIsRunning(std::string_view machine, std::string_view name);
// Sends the stop control, then polls the status, sleeping the wait hint the
// service reported, until it has stopped, a query fails, or the checkpoint
// falls. True when the last known state is stopped.
bool StopService(std::string_view machine, std::string_view name);

}  // namespace ls::service
