#pragma once
// The service object: its install hooks, its start and stop, and the
// registration of its event-log source.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/service_control.h"
#include "base/error.h"

namespace ls::service {

// "Corvane - Licensing Server (32bit)": display name and description.
extern const char* const kDisplayName;

class TMCService {
 public:
  // Settings the framework reads; the entry point replaces the display name,
  // the description and the name (the service name) before anything runs.
  std::string Name = "MCService";
  std::string DisplayName = "MCService";
  std::string Description;
  std::string ServiceStartName;  // the account; empty: the local system account
  std::string Password;
  platform::ServiceStartType StartType = platform::ServiceStartType::Automatic;
  uint32_t WaitHint = 5000;

  // Before the service is created: account, password, manual start.
  void ServiceBeforeInstall();
  // After it was created: the install event and the Description value.
  void ServiceAfterInstall();
  // Creates the server module; leaves `started` true.
  void ServiceStart(bool& started);
  // Destroys the server module, so its port is free again; leaves `stopped` true.
  void ServiceStop(bool& stopped);
};

// Raised when another computer's registry cannot be reached.
class ELogException : public Error {
 public:
  using Error::Error;
};

// Registers the message file of an event-log source (empty message file: the
// running executable) in the Application log; empty server: this computer.
// False when the source's key cannot be opened or created.
bool RegisterEventMessageFile(std::string_view source, std::string_view server,
                              std::string_view messageFile);

}  // namespace ls::service
