// lsctl: the operator's tool. main only dispatches to the commands.
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "base/version.h"
#include "tools/commands.h"

namespace {

// With ownHelp false, main answers a lone -h or --help itself with the one-line help. Entries
// written with three values get false.
struct Command {
  const char* name;
  int (*run)(const std::vector<std::string>&);
  const char* help;
  bool ownHelp = false;  // prints its own longer help for -h/--help
};

// This order is both the listing order in Usage and the order of the lookup in main.
constexpr Command kCommands[] = {
    {"encode", ls::tools::CmdEncode, "encode standard input with the transport codec"},
    {"decode", ls::tools::CmdDecode, "decode standard input with the transport codec"},
    {"init-db", ls::tools::CmdInitDb,
     "create a new database: [--db PATH | --postgres CONNINFO] [--user NAME] [--password PW]"
     " [--owner ACCOUNT]",
     true},
    {"migrate", ls::tools::CmdMigrate,
     "copy all data between databases: --from FILE|CONNINFO --to FILE|CONNINFO [--force]"},
    {"request", ls::tools::CmdRequest,
     "ask a server for a licence: --url URL --computer C --user U --product P [--post]"},
    {"backup", ls::tools::CmdBackup, "consistent copy of the database, also while it serves: [--db PATH] DEST",
     true},
    {"restore", ls::tools::CmdRestore,
     "write a backup into the database, also while it serves: [--db PATH] BACKUP", true},
    {"reset-password", ls::tools::CmdResetPassword,
     "new password for an admin user: [--db PATH] [--stdin] [--enable] USER", true},
    {"api-token", ls::tools::CmdApiToken,
     "tokens of the read API: create NAME | list | revoke NAME [--db PATH|CONNINFO]", true},
    {"make-certificate", ls::tools::CmdMakeCertificate,
     "self-signed certificate and key for HTTPS: [--certificate PATH] [--key PATH] [--name NAME]..."
     " [--days N] [--owner ACCOUNT] [--force]",
     true},
    {"alert-test", ls::tools::CmdAlertTest,
     "send a test alert to every webhook and mailbox of [alerts] and print each result", true},
};

// code is passed through so callers can return Usage(...) directly: 0 for asked-for help on
// standard output, 2 for errors on standard error.
int Usage(std::ostream& out, int code) {
  out << "usage: lsctl COMMAND [options]   (lsctl COMMAND --help for one command)\n"
         "       lsctl --version\n\ncommands:\n";
  for (const auto& c : kCommands) out << "  " << c.name << "\t" << c.help << "\n";
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage(std::cerr, 2);
  const std::string name = argv[1];
  if (name == "-h" || name == "--help" || name == "help") return Usage(std::cout, 0);
  if (name == "--version" || name == "-V") {
    std::cout << "lsctl " << ls::kVersion << "\n";
    return 0;
  }
  // args drops the program name and the command word, as commands.h requires.
  std::vector<std::string> args(argv + 2, argv + argc);
  for (const auto& c : kCommands) {
    if (name == c.name) {
      // Only a single argument counts here. "lsctl request --help" prints the line, but "lsctl
      // request --url x --help" goes to CmdRequest, which rejects --help as an unknown option.
      if (!c.ownHelp && args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
        std::cout << "lsctl " << c.name << ": " << c.help << "\n";
        return 0;
      }
      // Any std::exception that escapes a command becomes a message prefixed with the command
      // name, and exit 1.
      try {
        return c.run(args);
      } catch (const std::exception& e) {
        std::cerr << "lsctl " << name << ": " << e.what() << "\n";
        return 1;
      }
    }
  }
  std::cerr << "lsctl: unknown command '" << name << "'\n";
  return Usage(std::cerr, 2);
}
