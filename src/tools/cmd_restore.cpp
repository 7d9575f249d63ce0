// lsctl restore: puts a backup in place of the database's content, also
// while the server runs.
#include <iostream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "storage/backup.h"
#include "storage/database.h"
#include "tools/commands.h"
#include "tools/options.h"

namespace ls::tools {
namespace {

// UsageError prints this after the message and returns 2.
constexpr const char* kUsage = "usage: lsctl restore [--db PATH] [--yes] BACKUP\n";

int UsageError(const std::string& message) {
  std::cerr << "lsctl restore: " << message << "\n" << kUsage;
  return 2;
}

// Example: 3 hand-outs and 1 seat holder give "3 hand-out(s) and 1 seat holder(s)".
std::string Discarded(const storage::RestoreLoss& loss) {
  return std::to_string(loss.handOuts) + " hand-out(s) and " +
         std::to_string(loss.seatHolders) + " seat holder(s)";
}

// Asked before anything is written: what the live database holds that the
// backup lacks is gone after the restore. Unattended, only --yes goes on.
bool Confirm(const storage::RestoreLoss& loss, bool yes, const std::string& database) {
  // When nothing would be lost there is no question, even without --yes. With --yes the warning is
  // still printed before the restore goes on.
  if (!loss.Any()) return true;
  std::cerr << "lsctl restore: '" << database << "' holds " << Discarded(loss)
            << " that the backup lacks (hand-outs answered and seats taken since it was "
               "made); the restore discards them.\n";
  if (yes) return true;
  // Without a terminal the prompt could not be answered, so the command refuses instead of waiting
  // for input.
  if (!platform::StandardInputIsTerminal()) {
    std::cerr << "lsctl restore: nothing was changed; run it with --yes to restore anyway.\n";
    return false;
  }
  std::cerr << "Restore anyway? [y/N] " << std::flush;
  std::string answer;
  // End of input counts as no. Only "y", "Y", "yes", "YES" and "Yes" accept, so "yEs" or " y"
  // refuse.
  if (!std::getline(std::cin, answer)) answer.clear();
  if (answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes")
    return true;
  std::cerr << "lsctl restore: nothing was changed.\n";
  return false;
}

}  // namespace

int CmdRestore(const std::vector<std::string>& args) {
  std::string database, backup;
  bool haveDatabase = false, haveBackup = false, yes = false;
  // Arguments are parsed as in reset-password: -h anywhere wins, unknown "--" words are rejected,
  // and the single plain word is BACKUP.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      std::cout << kUsage
                << "  writes the backup BACKUP (a file of lsctl backup) into the database\n"
                   "  (default: the one the server opens) with SQLite's online backup, in one\n"
                   "  transaction: a running server goes on with the restored data at once,\n"
                   "  and what it commits from then on is kept. The database file stays\n"
                   "  where it is, with its owner and mode; BACKUP is not changed. Do not\n"
                   "  copy or rename a backup over a database that is in use.\n"
                   "  No identifier counter goes back: each keeps the larger of the live\n"
                   "  and the restored value. When the database holds hand-outs or seat\n"
                   "  holders the backup lacks, it says how many and asks before it goes\n"
                   "  on; without a terminal it changes nothing unless --yes is given.\n"
                   "  --yes  go on without asking (unattended)\n";
      return 0;
    }
    if (a == "--yes") {
      yes = true;
    } else if (OptionWord option = SplitOption(a); option.name == "--db") {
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
  // A conninfo, whether the default or given with --db, is refused, since restore writes into a
  // SQLite file.
  if (storage::LooksLikeConninfo(database))
    return UsageError("restore writes into a SQLite file; for PostgreSQL use its own tools");
  // Confirm is passed as the callback with yes and database bound. Exit 1 follows whenever
  // result.restored is false.
  const storage::RestoreResult result = storage::RestoreDatabase(
      backup, database,
      [&](const storage::RestoreLoss& loss) { return Confirm(loss, yes, database); });
  if (!result.restored) return 1;
  std::cout << "Restored '" << database << "' from '" << backup << "' (" << result.pages
            << " pages); discarded " << Discarded(result.loss) << " of the live database";
  // The counter note is printed only when at least one counter kept its live value.
  if (result.countersKept > 0)
    std::cout << "; " << result.countersKept
              << " identifier counter(s) kept at the live value, which was larger";
  std::cout << ".\n";
  return 0;
}

}  // namespace ls::tools
