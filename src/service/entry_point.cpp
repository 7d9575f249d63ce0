// The process entry: start-up values, the command line, then stop, install,
// uninstall, -RUN, or the service under the service manager.
#include "service/entry_point.h"

#include <exception>
#include <iostream>

#include "service/command_line.h"
#include "service/info_switches.h"
#include "service/service_application.h"
#include "service/service_ops.h"
#include "service/tmc_service.h"
#include "support/globals.h"
#include "support/startup.h"
#include "base/text.h"

namespace ls::service {

int EntryPoint(int argc, char** argv) {
  if (int code = 0; AnswerInfoSwitch(argc, argv, code)) return code;
  // 1. The start-up steps. A missing ODBC driver manager ends the process
  // here, before anything else is looked at.
  try {
    RunStartup();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  // 2. The account, on every start whatever the switches.
  SetServiceAccountFrom(argc, argv);
  const std::string name = AsciiUpper(ServiceName());

  // 3. Stop the running service; nothing else is done.
  if (HasSwitch(argc, argv, "STOP")) {
    if (ServiceIsRunning("", name)) StopService("", name);
    return 0;
  }
  // 4, 5. Pointless installs and uninstalls end at once, silently.
  RunOptions options;
  options.install = HasSwitch(argc, argv, "INSTALL");
  options.uninstall = HasSwitch(argc, argv, "UNINSTALL");
  options.silent = HasSwitch(argc, argv, "SILENT");
  options.foreground = HasSwitch(argc, argv, "RUN");
  if (options.install && ServiceIsInstalled("", name)) return 0;
  if (options.uninstall && !ServiceIsInstalled("", name)) return 0;

  // 6 to 10. The service object with its names.
  TMCService service;
  service.DisplayName = kDisplayName;
  service.Description = service.DisplayName;
  service.Name = name;
  // 11. The event-log source, on every start that gets here; a registry that
  // cannot be written is passed over.
  try {
    RegisterEventMessageFile(service.Name, "", "");
  } catch (const std::exception&) {
  }
  // 12, 13.
  ServiceApplication app(service);
  return app.Run(options);
}

}  // namespace ls::service
