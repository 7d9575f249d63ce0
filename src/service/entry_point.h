#pragma once

namespace ls::service {

// The process entry: start-up values, the command line, then stop, install,
// uninstall, -RUN in the foreground, or the service under the service manager.
int EntryPoint(int argc, char** argv);

// Creates the server module, serves until SIGINT or SIGTERM, tears it down.
// The one start and stop path shared by -RUN and the service.
int RunForeground();

}  // namespace ls::service
