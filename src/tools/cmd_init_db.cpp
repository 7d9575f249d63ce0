// lsctl init-db: creates a new, empty database with one enabled administrator.
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/accounts.h"
#include "platform/platform.h"
#include "storage/database.h"
#include "storage/digest.h"
#include "storage/import_access.h"
#include "base/error.h"
#include "support/globals.h"
#include "base/text.h"
#include "tools/commands.h"
#include "tools/options.h"
#include "tools/password.h"
#include "storage/records.h"

namespace ls::tools {
namespace {

// Counted in UTF-8 characters with Utf8Length, not bytes: a name of 100 two-byte characters (200
// bytes) passes.
constexpr size_t kUserNameLength = 100;  // USERS.USER_NAME

int UsageError(const std::string& message) {
  std::cerr << "lsctl init-db: " << message << "\n"
            << "usage: lsctl init-db [--db PATH | --postgres CONNINFO] [--user NAME] [--password PW]"
               " [--owner ACCOUNT] [--password-file FILE] [--keep-existing] [--import-from LS.mdb]\n";
  return 2;
}

// The folders above path that do not exist yet, the deepest last.
std::vector<std::string> MissingFolders(const std::string& path) {
  std::vector<std::string> missing;
  // Up to the root, which is its own parent.
  for (std::string p = platform::ParentFolder(path); !p.empty() && p != platform::ParentFolder(p);
       p = platform::ParentFolder(p)) {
    // Stops at the first folder that exists. Inserting at the front orders the list from the
    // outermost missing folder down: for /a/b/c/db with only /a present, the list is /a/b, then
    // /a/b/c.
    if (platform::PathExists(p)) break;
    missing.insert(missing.begin(), p);
  }
  return missing;
}

// The event-log source the installer registers for the service: the
// installer's import is told there as well as on standard output, which the
// installer's log takes.
constexpr char kEventSource[] = "LSSERVER32";

// The first installation over the old server's data: its Access database
// imported into the new database file instead of a new administrator, so
// the old administrators sign in with their old passwords. A failed import
// leaves no database (the import writes in one transaction) and says why.
int ImportOldDatabase(const std::string& from, const std::string& path) {
  // Flushed so the line is out before the import, which may take long or fail.
  std::cout << "Importing the old server's database '" << from << "' into '" << path << "'\n"
            << std::flush;
  storage::AccessImportResult result;
  try {
    // Any exception from the import becomes exit 1, with the reason on standard error and in the
    // event log; it is not rethrown.
    result = storage::ImportAccessDatabase(from, storage::Location::Sqlite(path), {});
  } catch (const std::exception& e) {
    const std::string why = "The import of the old server's database '" + from +
                            "' failed: " + e.what() +
                            ". No database was made and the file is left as it is. Repair or "
                            "replace it and install again, or install with IMPORT=skip to start "
                            "with a new, empty database.";
    std::cerr << "lsctl init-db: " << why << "\n";
    platform::WriteEvent(kEventSource, platform::EventType::Error, 0, 1, why);
    return 1;
  }
  std::string counts;
  int64_t total = 0;
  std::cout << "Format: " << result.format << "\n";
  for (const std::string& what : result.ignored) std::cout << "Ignored " << what << "\n";
  for (const std::string& note : result.notes) std::cout << "Note: " << note << "\n";
  // Each table's row count is printed and also joined into the summary: USERS 3 and LOG 40 give
  // "USERS 3, LOG 40" and a total of 43.
  for (const auto& c : result.counts) {
    std::cout << "  " << c.table << ": " << c.inTarget << " rows\n";
    counts += (counts.empty() ? "" : ", ") + c.table + " " + std::to_string(c.inTarget);
    total += c.inTarget;
  }
  const std::string summary = "Imported the old server's database '" + from + "' into '" +
                              path + "': " + std::to_string(total) + " rows (" + counts +
                              "); the old file is left as it is.";
  std::cout << summary << "\n";
  platform::WriteEvent(kEventSource, platform::EventType::Information, 0, 1, summary);
  return 0;
}

}  // namespace

// The order is: read the options, check their combinations, resolve the path, then keep an
// existing file, import the old database, or create a new one with the first user. When a new one
// is made, the files are handed to --owner and the sign-in details are printed. Exit 2 is for
// usage errors and 1 for a failed import; other failures leave as exceptions.
int CmdInitDb(const std::vector<std::string>& args) {
  std::string path, user = "admin", password, owner, conninfo, passwordFile, importFrom;
  bool havePath = false, havePassword = false, haveOwner = false, havePostgres = false;
  bool havePasswordFile = false, keepExisting = false;
  for (size_t i = 0; i < args.size(); ++i) {
    OptionWord option = SplitOption(args[i]);
    const std::string& name = option.name;
    // --keep-existing takes no value; written with a value attached, it falls through to the
    // unknown-option error.
    if (name == "--keep-existing" && !option.value) {
      keepExisting = true;
      continue;
    }
    if (name == "-h" || name == "--help") {
      std::cout << "usage: lsctl init-db [--db PATH | --postgres CONNINFO] [--user NAME] [--password PW]"
                   " [--owner ACCOUNT] [--password-file FILE] [--keep-existing]\n"
                   "  creates a new database with one administrator (default name admin);\n"
                   "  without --password a password is generated and printed once.\n"
                   "  --owner gives the database and the folders made for it to ACCOUNT,\n"
                   "  the account the service runs as (needs root).\n"
                   "  --postgres creates the tables in an existing, empty PostgreSQL\n"
                   "  database instead of a file.\n"
                   "  --password-file writes the generated password into FILE (a new file\n"
                   "  only its owner and the administrators can read) instead of printing it.\n"
                   "  --keep-existing leaves an existing database file as it is and ends\n"
                   "  with success, and replaces a password file left from an earlier one\n"
                   "  (what an installer runs at every installation).\n"
                   "  --import-from imports the old server's Access database (LS.mdb)\n"
                   "  into the new database file instead, when that file is there: its\n"
                   "  administrators keep their passwords, and no password is generated.\n";
      return 0;
    }
    if (name != "--db" && name != "--user" && name != "--password" && name != "--owner" &&
        name != "--postgres" && name != "--password-file" && name != "--import-from") {
      return UsageError("unknown option '" + args[i] + "'");
    }
    // Every option that is left needs a value; empty values are checked per option further on.
    if (!TakeValue(args, i, option)) return UsageError("option " + name + " needs a value");
    const std::string& value = *option.value;
    if (name == "--db") {
      path = value;
      havePath = true;
    } else if (name == "--postgres") {
      conninfo = value;
      havePostgres = true;
    } else if (name == "--user") {
      user = value;
    } else if (name == "--import-from") {
      if (value.empty()) return UsageError("the file to import from must not be empty");
      importFrom = value;
    } else if (name == "--password-file") {
      passwordFile = value;
      havePasswordFile = true;
    } else if (name == "--owner") {
      owner = value;
      haveOwner = true;
    } else {
      password = value;
      havePassword = true;
    }
  }
  // The combination checks run after all options are read, so the order of options on the command
  // line does not matter.
  if (havePath && path.empty()) return UsageError("the database path must not be empty");
  if (havePath && havePostgres) return UsageError("give either --db or --postgres, not both");
  if (haveOwner && havePostgres) return UsageError("--owner is for a database file, not --postgres");
  if (havePasswordFile && passwordFile.empty()) {
    return UsageError("the password file must not be empty");
  }
  if (havePasswordFile && havePassword) {
    return UsageError("--password-file is for a generated password, not with --password");
  }
  if (keepExisting && havePostgres) return UsageError("--keep-existing is for a database file");
  // Refused with --postgres or --owner even when the import file is absent and no import would
  // run.
  if (!importFrom.empty() && (havePostgres || haveOwner)) {
    return UsageError("--import-from is for a database file without --owner (lsctl migrate "
                      "imports into PostgreSQL)");
  }
  if (havePostgres && conninfo.empty()) {
    return UsageError("the PostgreSQL connection string must not be empty");
  }
  if (user.empty()) return UsageError("the user name must not be empty");
  if (!IsValidUtf8(user)) return UsageError("the user name is not valid UTF-8");
  if (Utf8Length(user) > kUserNameLength) {
    return UsageError("the user name is longer than " + std::to_string(kUserNameLength) +
                      " characters");
  }
  if (havePassword && password.empty()) {
    // Nobody can sign in with an empty password.
    return UsageError("the password must not be empty");
  }
  if (havePassword && !IsValidUtf8(password)) return UsageError("the password is not valid UTF-8");
  std::optional<platform::Account> account;
  if (haveOwner) {
    account = platform::FindAccount(owner);
    if (!account) return UsageError("there is no account '" + owner + "'");
  }
  // Resolved after the checks, so the default path also gets the keep and import handling below.
  if (!havePath) path = storage::DefaultDatabasePath();
  // Only the existence of the path is checked; nothing is opened, so any file there is kept with
  // exit 0.
  if (keepExisting && platform::PathExists(path)) {
    std::cout << "The database '" << path << "' exists and is kept.\n";
    return 0;
  }
  // A missing import file is no error: a new database is made as without the option. When the
  // import runs, --user, --password and --password-file are not used.
  if (!importFrom.empty() && platform::PathExists(importFrom)) {
    return ImportOldDatabase(importFrom, path);
  }
  // Taken before anything is created, so the cleanup below removes only folders this run made.
  const std::vector<std::string> newFolders =
      havePostgres ? std::vector<std::string>{} : MissingFolders(path);
  const bool generated = !havePassword;
  if (generated) password = GeneratePassword();
  // Written before the database, so a database is never made whose password
  // nobody has. An existing file is refused, never written through; for the
  // installer (--keep-existing) one left from a database since deleted is
  // replaced, so a reinstallation does not fail on it.
  if (havePasswordFile) {
    // The password file's folders are created here, ahead of the database.
    if (const std::string folder = platform::ParentFolder(passwordFile); !folder.empty())
      platform::CreateDirectories(folder);
    platform::WriteFile(passwordFile, "Administrator '" + user + "' password: " + password + "\n",
                        true, keepExisting);
  }

  const storage::Location location = havePostgres ? storage::Location::Postgres(conninfo)
                                                  : storage::Location::Sqlite(path);
  // A password file whose database was never made would mislead.
  struct DropPasswordFile {
    const std::string* file;
    ~DropPasswordFile() {
      std::string ignored;
      if (file) platform::RemovePath(*file, ignored);
    }
  } dropPasswordFile{havePasswordFile ? &passwordFile : nullptr};
  storage::Store store;
  // Runs inside Create. The user dataset is reopened with parameter 1 bound to -1 before Insert,
  // and the row stores only the password's hash, with the creation time and the local user.
  store.adc.Create(location, [&] {
    storage::Dataset& u = store.adsUSER;
    u.Close();
    u.BindInt(1, -1);
    u.Open();
    u.Insert();
    storage::UserRow first;
    first.id = store.NextId(4);
    first.name = user;
    first.password = storage::PasswordHashOf(password);
    first.stamps.created.value = storage::DateTime::Now();
    first.stamps.createdBy = LocalUserName();
    first.WriteNew(u);
    u.Post();
    u.Close();
  });
  // Closed before the ownership changes, so the files being handed over are the ones present after
  // close.
  store.adc.Close();
  if (account) {
    // When any ownership change fails, the database, its side files and the folders made for it
    // are removed, deepest folder first, and the error is rethrown; the guard then also removes
    // the password file.
    try {
      // The folders too: SQLite creates its -wal and -shm files beside the
      // database, as the account that opens it.
      for (const std::string& folder : newFolders) platform::ChangeOwner(folder, *account);
      platform::ChangeOwner(path, *account);
      // Side files are handed over only if they exist after close.
      for (const char* suffix : {"-wal", "-shm"}) {
        if (platform::StatFile(path + suffix).found) platform::ChangeOwner(path + suffix, *account);
      }
    } catch (...) {
      std::string ignored;
      for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        platform::RemovePath(path + suffix, ignored);
      for (auto it = newFolders.rbegin(); it != newFolders.rend(); ++it)
        platform::RemovePath(*it, ignored);
      throw;
    }
  }
  // Success: clearing the pointer keeps the password file.
  dropPasswordFile.file = nullptr;

  if (havePostgres) {
    std::cout << "Created the tables in the PostgreSQL database '" << location.Describe()
              << "'.\n";
  } else {
    std::cout << "Created the database '" << path << "'.\n";
  }
  // Exactly one of three lines: where the password file is, the generated password (shown only
  // this once), or just the name when --password gave the password.
  if (havePasswordFile) {
    std::cout << "Administrator '" << user << "' password: in '" << passwordFile << "'.\n";
  } else if (generated) {
    std::cout << "Administrator '" << user << "' password: " << password << "\n";
  } else {
    std::cout << "Administrator '" << user << "' created.\n";
  }
  if (account) {
    std::cout << "The database belongs to the account '" << account->name << "'.\n";
    const std::string folder = platform::ParentFolder(path);
    // Only a warning: the database already exists and belongs to the account, and the exit code
    // stays 0.
    if (!folder.empty() && !platform::MayCreateFilesIn(folder, *account))
      std::cerr << "lsctl init-db: warning: the account '" << account->name
                << "' may not create files in '" << folder
                << "', which SQLite needs beside the database; give it the folder too\n";
  }
  return 0;
}

}  // namespace ls::tools
