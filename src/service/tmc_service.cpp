#include "service/tmc_service.h"

#include <memory>

#include "platform/platform.h"
#include "platform/registry.h"
#include "server/tlsdm.h"
#include "service/routes.h"
#include "service/command_line.h"

namespace ls::service {

const char* const kDisplayName = "Corvane - Licensing Server (32bit)";

namespace {

// The one server module while the service runs; only start and stop touch it.
std::unique_ptr<server::TLSDM>& Module() {
  static std::unique_ptr<server::TLSDM> module;
  return module;
}

}  // namespace

void TMCService::ServiceBeforeInstall() {
  ServiceStartName = ServiceAccount();
  Password = ServicePassword();
  StartType = platform::ServiceStartType::Manual;
}

void TMCService::ServiceAfterInstall() {
  platform::WriteEvent(Name, platform::EventType::Success, 0, 1, DisplayName + " - Installed");
  // The key exists when the service manager created the service; it is not
  // created here.
  platform::RegistryWriteValues(platform::ServiceRegistryKey(Name),
                                {{"Description", platform::RegistryValue::String(Description)}},
                                /*createKey=*/false);
}

void TMCService::ServiceStart(bool& started) {
  // COM needs no initialisation on this platform.
  Module() = std::make_unique<server::TLSDM>(MakeRoutes);
  started = true;
}

void TMCService::ServiceStop(bool& stopped) {
  std::unique_ptr<server::TLSDM> module = std::move(Module());
  module.reset();
  stopped = true;
}

bool RegisterEventMessageFile(std::string_view source, std::string_view server,
                              std::string_view messageFile) {
  if (!server.empty())
    throw ELogException("Could not connect to registry on server " + std::string(server));
  const std::string key =
      "\\SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\" + std::string(source);
  const std::string file =
      messageFile.empty() ? platform::ExecutablePath() : std::string(messageFile);
  return platform::RegistryWriteValues(
      key,
      {{"EventMessageFile", platform::RegistryValue::String(file)},
       {"TypesSupported", platform::RegistryValue::Dword(7)}},
      /*createKey=*/true);
}

}  // namespace ls::service
