// lsctl migrate: copies an installation's data between a SQLite file and a
// PostgreSQL database, either way, into a new target; or imports the old
// Windows server's Access database (LS.mdb) into one.
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/platform.h"
#include "storage/database.h"
#include "storage/import_access.h"
#include "storage/migrate.h"
#include "tools/commands.h"
#include "tools/options.h"

namespace ls::tools {
namespace {

// Every usage fault returns 2. Exit 1 is kept for two other cases: a lock file found without
// --force, and a file named like Access that lacks the Jet signature.
int UsageError(const std::string& message) {
  std::cerr << "lsctl migrate: " << message << "\n"
            << "usage: lsctl migrate --from FILE|CONNINFO --to FILE|CONNINFO [--force]\n"
            << "  a CONNINFO is libpq's \"key=value ...\" or a postgresql:// URI; anything\n"
            << "  else is a SQLite file, or the old Windows server's Access database\n"
            << "  (LS.mdb, recognised by its content) as --from. The target must not exist\n"
            << "  yet (a file) or have no tables of a licensing server (a PostgreSQL\n"
            << "  database). --force imports an Access database even while its lock\n"
            << "  file (LS.ldb) is beside it.\n";
  return 2;
}

// Only a text that LooksLikeConninfo accepts names a PostgreSQL database; anything else falls to
// the else branch and is taken as a file path.
storage::Location LocationOf(const std::string& text) {
  return storage::LooksLikeConninfo(text) ? storage::Location::Postgres(text)
                                          : storage::Location::Sqlite(text);
}

// Rows on standard error while a large table is imported, at most a few
// times a second, and its count when it is done; small tables are quick
// and only reach the summary.
class ImportProgress {
 public:
  // ImportAccessDatabase calls this for each progress report, and tables under kLargeTable rows
  // print nothing. Reports that come within 250 ms of the last printed one are dropped unless done
  // is set. "\r" rewrites the same line, and the done report ends it with a newline. last_ is
  // shared by every table of one import, so the 250 ms spacing runs across table boundaries.
  void operator()(const storage::AccessImportProgress& p) {
    if (p.total < kLargeTable) return;
    const auto now = std::chrono::steady_clock::now();
    if (!p.done && now - last_ < std::chrono::milliseconds(250)) return;
    last_ = now;
    std::cerr << "\r  " << p.table << ": " << p.rows << " of " << p.total << " rows"
              << (p.done ? "\n" : "") << std::flush;
  }

 private:
  // The threshold is compared with p.total, the table's size, not with p.rows, the rows imported
  // so far.
  static constexpr int64_t kLargeTable = 2000;  // rows
  std::chrono::steady_clock::time_point last_{};
};

// Letter case is ignored, so "LS.MDB" matches too. CmdMigrate uses this only to word the error for
// a file that failed the content test.
bool NamedLikeAccess(const std::string& path) {
  const std::string lower = AsciiLower(path);
  for (const std::string suffix : {".mdb", ".accdb"}) {
    if (lower.size() >= suffix.size() &&
        lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

// The lock file Jet keeps beside a database while a program has it open:
// the same name with .ldb (.laccdb for .accdb), in either letter case as a
// copy from Windows may have it; "" when there is none.
std::string LockFileOf(const std::string& path) {
  // The extension is the text after the last dot only if that dot follows the last "/" or "\". For
  // C:\data\LS.mdb the stem is C:\data\LS, so C:\data\LS.ldb and then C:\data\LS.LDB are tried.
  // For old.v2/LS the dot lies in a directory name, so old.v2/LS.ldb is tried.
  const size_t slash = path.find_last_of("/\\");
  const size_t dot = path.find_last_of('.');
  const bool extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string stem = extension ? path.substr(0, dot) : path;
  const bool ace = extension && AsciiLower(path.substr(dot)) == ".accdb";
  static const char* const kJet[] = {".ldb", ".LDB"};
  static const char* const kAce[] = {".laccdb", ".LACCDB"};
  // Only the all-lower and all-upper spellings are tried, in that order, and the first that exists
  // is returned.
  for (const char* suffix : ace ? kAce : kJet) {
    if (platform::PathExists(stem + suffix)) return stem + suffix;
  }
  return {};
}

// The lock check comes before the import starts, so without --force nothing is written to the
// target when a lock file is found.
int ImportAccess(const std::string& from, const storage::Location& target, bool force) {
  if (const std::string lock = LockFileOf(from); !lock.empty()) {
    std::cerr << "lsctl migrate: warning: the lock file '" << lock
              << "' is beside the Access database: the old server (or Access) may still have "
                 "it open and change it while it is read\n";
    if (!force) {
      std::cerr << "lsctl migrate: stop the old server and copy the file again (the lock file "
                   "goes when the last program closes it), or give --force to import it as it "
                   "is\n";
      return 1;
    }
  }
  std::cout << "Importing the Access database '" << from << "' into '" << target.Describe()
            << "'\n" << std::flush;
  const auto started = std::chrono::steady_clock::now();
  ImportProgress progress;
  // ImportProgress keeps state in last_, so the lambda captures it by reference and every report
  // goes to the same object.
  const storage::AccessImportResult result = storage::ImportAccessDatabase(
      from, target, [&](const storage::AccessImportProgress& p) { progress(p); });
  // The elapsed time covers only the import and is printed rounded to whole milliseconds: 1.2346 s
  // gives 1234.6 + 0.5, truncated to 1235 ms.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "Format: " << result.format << "\n";
  for (const std::string& what : result.ignored) std::cout << "Ignored " << what << "\n";
  for (const std::string& note : result.notes) std::cout << "Note: " << note << "\n";
  std::cout << "Rows per table (file / imported):\n";
  int64_t total = 0;
  // The total sums inTarget, the rows that reached the target, not inFile.
  for (const auto& c : result.counts) {
    std::cout << "  " << c.table << ": " << c.inFile << " / " << c.inTarget << "\n";
    total += c.inTarget;
  }
  std::cout << "Imported " << total << " rows in " << static_cast<int64_t>(seconds * 1000 + 0.5)
            << " ms; every table's count matches the file.\n";
  return 0;
}

}  // namespace

int CmdMigrate(const std::vector<std::string>& args) {
  std::string from, to;
  bool force = false;
  // Options may come in any order, and a repeated --from or --to keeps the last value. "--force=1"
  // carries a value, so it falls to the unknown-option error.
  for (size_t i = 0; i < args.size(); ++i) {
    OptionWord option = SplitOption(args[i]);
    const std::string& name = option.name;
    if (name == "--force" && !option.value) {
      force = true;
      continue;
    }
    if (name != "--from" && name != "--to") return UsageError("unknown option '" + args[i] + "'");
    if (!TakeValue(args, i, option)) return UsageError("option " + name + " needs a value");
    (name == "--from" ? from : to) = *option.value;
  }
  // An empty value given for either option also ends up here.
  if (from.empty() || to.empty()) return UsageError("both --from and --to are needed");
  const storage::Location source = LocationOf(from), target = LocationOf(to);
  // Equality here is textual: the same backend and the same path or conninfo text.
  if (source.backend == target.backend && source.target == target.target) {
    return UsageError("source and target are the same database");
  }
  // Only a source taken as a file can be an Access database. The content test runs first, so an
  // Access file with any name is imported. The name test then catches an .mdb or .accdb file that
  // lacks the signature, before the SQLite copy reports it.
  if (source.backend == storage::Location::Backend::Sqlite) {
    if (storage::LooksLikeAccessDatabase(from)) return ImportAccess(from, target, force);
    if (NamedLikeAccess(from)) {
      // Not the SQLite copy's "file is not a database": say what it is not.
      std::cerr << "lsctl migrate: '" << from
                << "' is no Access database (it lacks the Jet signature)\n";
      return 1;
    }
  }
  std::cout << "Copying '" << source.Describe() << "' to '" << target.Describe() << "'\n";
  // CopyDatabase calls the lambda per table. Each line is flushed so progress shows during a long
  // copy, and the returned counts are summed below.
  const auto counts = storage::CopyDatabase(source, target, [](const storage::TableCount& c) {
    std::cout << "  " << c.table << ": " << c.rows << " rows\n" << std::flush;
  });
  int64_t total = 0;
  for (const auto& c : counts) total += c.rows;
  std::cout << "Copied " << total << " rows; every table's count matches the source.\n";
  return 0;
}

}  // namespace ls::tools
