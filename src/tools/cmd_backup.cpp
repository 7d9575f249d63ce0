// lsctl backup: a consistent copy of the database, also while the server runs.
#include <iostream>
#include <string>
#include <vector>

#include "storage/backup.h"
#include "storage/database.h"
#include "tools/commands.h"
#include "tools/options.h"

namespace ls::tools {
namespace {

constexpr const char* kUsage = "usage: lsctl backup [--db PATH] DEST\n";

int UsageError(const std::string& message) {
  std::cerr << "lsctl backup: " << message << "\n" << kUsage;
  return 2;
}

}  // namespace

// Takes one destination and an optional --db; without --db the source is
// storage::DefaultDatabasePath(). Exit 2 is for usage errors. Nothing here catches what
// BackupDatabase raises, so the success line with page and byte counts appears only when it
// returns.
int CmdBackup(const std::vector<std::string>& args) {
  std::string source, dest;
  bool haveSource = false, haveDest = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      std::cout << kUsage
                << "  copies the database (default: the one the server opens) to the new file\n"
                   "  DEST with SQLite's online backup, a consistent state even while the\n"
                   "  server writes; DEST must not exist and is readable by its owner only.\n";
      return 0;
    }
    if (OptionWord option = SplitOption(a); option.name == "--db") {
      if (!TakeValue(args, i, option)) return UsageError("option --db needs a value");
      source = *option.value;
      if (source.empty()) return UsageError("the database path must not be empty");
      haveSource = true;
    } else if (a.rfind("--", 0) == 0 && a.size() > 2) {
      return UsageError("unknown option '" + a + "'");
    } else if (haveDest) {
      return UsageError("more than one destination: '" + dest + "' and '" + a + "'");
    } else {
      dest = a;
      haveDest = true;
    }
  }
  // A destination given as "" is refused just like a missing one.
  if (!haveDest || dest.empty()) return UsageError("the destination file is missing");
  if (!haveSource) source = storage::DefaultDatabasePath();
  const storage::BackupResult result = storage::BackupDatabase(source, dest);
  std::cout << "Backed up '" << source << "' to '" << dest << "' (" << result.pages
            << " pages, " << result.bytes << " bytes).\n";
  return 0;
}

}  // namespace ls::tools
