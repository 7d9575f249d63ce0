// lsctl reset-password: a new password for an admin user who forgot theirs.
#include <iostream>
#include <string>
#include <vector>

#include "storage/database.h"
#include "storage/digest.h"
#include "base/error.h"
#include "support/globals.h"
#include "base/text.h"
#include "tools/commands.h"
#include "tools/options.h"
#include "tools/password.h"
#include "storage/records.h"

namespace ls::tools {
namespace {

// UsageError prints this after the message and returns 2; the help text under -h adds a
// description.
constexpr const char* kUsage = "usage: lsctl reset-password [--db PATH] [--stdin] [--enable] USER\n";

int UsageError(const std::string& message) {
  std::cerr << "lsctl reset-password: " << message << "\n" << kUsage;
  return 2;
}

}  // namespace

int CmdResetPassword(const std::vector<std::string>& args) {
  std::string path, user;
  bool havePath = false, haveUser = false, fromStdin = false, enable = false;
  // -h or --help anywhere prints the help and exits 0 at once, even after other arguments. Other
  // "--" words besides --stdin, --enable and --db are errors. A lone "--", or a word with a single
  // "-", is taken as the user name.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      std::cout << kUsage
                << "  gives the admin user USER (letter case ignored) a new password: a\n"
                   "  generated one, printed once, or with --stdin the first line of standard\n"
                   "  input. --enable also enables a disabled user. Works while the server runs.\n";
      return 0;
    }
    if (a == "--stdin") {
      fromStdin = true;
    } else if (a == "--enable") {
      enable = true;
    } else if (OptionWord option = SplitOption(a); option.name == "--db") {
      if (!TakeValue(args, i, option)) return UsageError("option --db needs a value");
      path = *option.value;
      if (path.empty()) return UsageError("the database path must not be empty");
      havePath = true;
    } else if (a.rfind("--", 0) == 0 && a.size() > 2) {
      return UsageError("unknown option '" + a + "'");
    } else if (haveUser) {
      return UsageError("more than one user: '" + user + "' and '" + a + "'");
    } else {
      user = a;
      haveUser = true;
    }
  }
  if (!haveUser || user.empty()) return UsageError("the user name is missing");
  // The name is checked before the password is made or read and before the database is opened.
  if (!IsValidUtf8(user)) return UsageError("the user name is not valid UTF-8");
  if (!havePath) path = storage::DefaultDatabasePath();
  const bool generated = !fromStdin;
  // A generated password is printed only after the commit below. With --stdin it is never echoed.
  const std::string password = generated ? GeneratePassword() : ReadPasswordLine(std::cin);

  storage::Store store;
  store.adc.Open(path);
  bool wasDisabled = false;
  std::string storedName;
  {
    // The lookup and the edit share one transaction. An Error thrown inside leaves the block
    // before Commit.
    storage::Transaction transaction(store.adc);
    // The name as sign-in compares it, but disabled users too.
    storage::Dataset users(
        store.adc, storage::UsersTable(),
        storage::Sql({"select * from ", tbl::kUsers, " where ", col::kUserName, "=",
                      storage::kParam<col::kUserName>, " COLLATE LS_NOCASE"}));
    users.BindText(storage::kParam<col::kUserName>, user);
    users.Open();
    if (users.IsEmpty()) throw Error("there is no admin user '" + user + "' in '" + path + "'");
    // Next followed by Eof detects a second match: the case-insensitive lookup can find "Admin"
    // and "admin" as two rows. First then returns to the single row before it is edited.
    users.Next();
    if (!users.Eof())
      throw Error("more than one admin user is named '" + user + "'; change it on the Users page");
    users.First();
    // storedName is the spelling stored in the table, and it is what the messages print instead of
    // the typed name.
    storedName = users.AsText(col::kUserName);
    wasDisabled = users.AsInt(col::kUserDisabled) != 0;
    users.Edit();
    // Only the hash goes into the row; the plaintext stays in memory for the one-time printout.
    users.SetText(col::kUserPassword, storage::PasswordHashOf(password));
    if (enable) users.SetInt(col::kUserDisabled, 0);
    // The change stamp records the time and LocalUserName as the editor of the row.
    users.SetDateTime(col::kChanged, storage::DateTime::Now());
    users.SetText(col::kChangedBy, LocalUserName());
    users.Post();
    users.Close();
    transaction.Commit();
  }
  store.adc.Close();

  if (generated) {
    std::cout << "Administrator '" << storedName << "' password: " << password << "\n";
  } else {
    std::cout << "Administrator '" << storedName << "' has a new password.\n";
  }
  // wasDisabled was read before the edit, so these lines report the state the user had before this
  // command.
  if (wasDisabled && enable) std::cout << "Administrator '" << storedName << "' is enabled again.\n";
  if (wasDisabled && !enable)
    std::cerr << "lsctl reset-password: warning: '" << storedName
              << "' is disabled and cannot sign in; --enable enables it\n";
  return 0;
}

}  // namespace ls::tools
