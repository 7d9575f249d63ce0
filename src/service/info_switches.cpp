// lsserver --version and -h/--help: answered before the start-up steps, so
// they work (and change nothing) on any machine.
#include <iostream>
#include <string_view>

#include "service/info_switches.h"
#include "base/version.h"

namespace ls::service {

// Only a command line of exactly one argument is answered; "--version -RUN" goes on to the normal
// start.
bool AnswerInfoSwitch(int argc, char** argv, int& exitCode) {
  if (argc != 2) return false;
  const std::string_view arg = argv[1];
  if (arg == "--version" || arg == "-V") {
    std::cout << "lsserver " << kVersion << "\n";
    exitCode = 0;
    return true;
  }
  if (arg == "-h" || arg == "--help") {
    // The help text is printed unchanged whatever this machine's setup is; nothing in it is read
    // from the settings.
    std::cout
        << "usage: lsserver [-INSTALL [-SILENT] [USER=name] | -UNINSTALL [-SILENT] | -STOP | -RUN]\n"
           "       lsserver --version\n"
           "\n"
           "  -INSTALL    installs the systemd unit LSSERVER32 for this executable (nothing\n"
           "              happens when the service is installed already, also by the package)\n"
           "  -UNINSTALL  removes the unit that -INSTALL wrote\n"
           "  -STOP       stops the running service and waits until it has stopped\n"
           "  -SILENT     leaves out the success messages\n"
           "  -RUN        runs the server in the foreground until Ctrl-C or SIGTERM\n"
           "  (none)      the service body, as systemd starts it\n"
           "\n"
           "Switches start with - or / in any letter case. The port is the bare number in\n"
           "Settings/port.ini beside the executable; events go to the event log\n"
           "/var/log/lsserver/Application.log and to syslog.\n";
    exitCode = 0;
    return true;
  }
  // For any other command line, exitCode is left as the caller set it.
  return false;
}

}  // namespace ls::service
