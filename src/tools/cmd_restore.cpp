// lsctl restore: puts a backup in place of the database's content, also
// while the server runs.
#include <iostream>
#include <string>
#include <vector>

#include "storage/backup.h"
#include "storage/database.h"
#include "tools/commands.h"
#include "tools/options.h"

namespace ls::tools {
namespace {

constexpr const char* kUsage = "usage: lsctl restore [--db PATH] BACKUP\n";

int UsageError(const std::string& message) {
  std::cerr << "lsctl restore: " << message << "\n" << kUsage;
  return 2;
}

}  // namespace

int CmdRestore(const std::vector<std::string>& args) {
  std::string database, backup;
  bool haveDatabase = false, haveBackup = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      std::cout << kUsage
                << "  writes the backup BACKUP (a file of lsctl backup) into the database\n"
                   "  (default: the one the server opens) with SQLite's online backup, in one\n"
                   "  transaction: a running server goes on with the restored data at once,\n"
                   "  and what it commits from then on is kept. The database file stays\n"
                   "  where it is, with its owner and mode; BACKUP is not changed. Do not\n"
                   "  copy or rename a backup over a database that is in use.\n";
      return 0;
    }
    if (OptionWord option = SplitOption(a); option.name == "--db") {
      if (!TakeValue(args, i, option)) return UsageError("option --db needs a value");
      database = *option.value;
      if (database.empty()) return UsageError("the database path must not be empty");
      haveDatabase = true;
    } else if (a.rfind("--", 0) == 0 && a.size() > 2) {
      return UsageError("unknown option '" + a + "'");
    } else if (haveBackup) {
      return UsageError("more than one backup file: '" + backup + "' and '" + a + "'");
    } else {
      backup = a;
      haveBackup = true;
    }
  }
  if (!haveBackup || backup.empty()) return UsageError("the backup file is missing");
  if (!haveDatabase) database = storage::DefaultDatabasePath();
  if (storage::LooksLikeConninfo(database))
    return UsageError("restore writes into a SQLite file; for PostgreSQL use its own tools");
  const storage::BackupResult result = storage::RestoreDatabase(backup, database);
  std::cout << "Restored '" << database << "' from '" << backup << "' (" << result.pages
            << " pages).\n";
  return 0;
}

}  // namespace ls::tools
