// lsctl api-token: the bearer tokens of the read API. A token is printed
// once, when it is made; the database keeps only its SHA-256 digest.
#include <iostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "storage/api_tokens.h"
#include "storage/database.h"
#include "support/globals.h"
#include "tools/commands.h"
#include "tools/options.h"

namespace ls::tools {
namespace {

constexpr const char* kUsage =
    "usage: lsctl api-token create [--db PATH|CONNINFO] NAME\n"
    "       lsctl api-token list [--db PATH|CONNINFO]\n"
    "       lsctl api-token revoke [--db PATH|CONNINFO] NAME\n";

int UsageError(const std::string& message) {
  std::cerr << "lsctl api-token: " << message << "\n" << kUsage;
  return 2;
}

}  // namespace

// The first plain word is the action and the second the name; a third is an error, and --db may
// stand anywhere. Exit codes: 0 done, 1 when revoke found no token in use, 2 for usage errors.
int CmdApiToken(const std::vector<std::string>& args) {
  std::string action, name, db;
  bool haveName = false, haveDb = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      std::cout << kUsage
                << "  create: makes a token for scripts that read /api/v1/... and prints it once\n"
                   "  (send it as 'Authorization: Bearer TOKEN'); list: the tokens with when they\n"
                   "  were made, last used and revoked (never the tokens); revoke: the token NAME\n"
                   "  stops working at once. Works while the server runs.\n";
      return 0;
    }
    if (OptionWord option = SplitOption(a); option.name == "--db") {
      if (!TakeValue(args, i, option)) return UsageError("option --db needs a value");
      db = *option.value;
      // An empty --db is refused here, so the fallback to the configured database is taken only
      // when --db is absent.
      if (db.empty()) return UsageError("the database must not be empty");
      haveDb = true;
    } else if (a.rfind("--", 0) == 0 && a.size() > 2) {
      return UsageError("unknown option '" + a + "'");
    } else if (action.empty()) {
      action = a;
    } else if (haveName) {
      return UsageError("more than one name: '" + name + "' and '" + a + "'");
    } else {
      name = a;
      haveName = true;
    }
  }
  // An unknown action is reported only after all words are read, so an unknown option earlier in
  // the list is reported first.
  if (action != "create" && action != "list" && action != "revoke")
    return UsageError(action.empty() ? "create, list or revoke?" : "unknown action '" + action + "'");
  if (action == "list" && haveName) return UsageError("list takes no name");
  // create and revoke need a non-empty name; an argument given as "" also ends here.
  if (action != "list" && (!haveName || name.empty())) return UsageError("the token's name is missing");
  // For list the name is empty, which is valid UTF-8 and passes.
  if (!IsValidUtf8(name)) return UsageError("the name is not valid UTF-8");
  // Without --db the server's configured database is used. A --db value is opened as PostgreSQL
  // when LooksLikeConninfo accepts it, otherwise as a SQLite file path.
  const storage::Location location =
      !haveDb ? storage::LocationOf(settings::ReadDatabase())
              : (storage::LooksLikeConninfo(db) ? storage::Location::Postgres(db)
                                                : storage::Location::Sqlite(db));
  storage::Connection connection;
  connection.Open(location);
  if (action == "create") {
    // Only the token goes to standard output and the notice to standard error, so a script
    // capturing the output gets the token alone.
    const std::string token = storage::CreateApiToken(connection, name, LocalUserName());
    std::cout << token << "\n";
    std::cerr << "The token '" << name
              << "' was made. It is shown this once only: keep it where the script finds it.\n";
    return 0;
  }
  if (action == "revoke") {
    if (!storage::RevokeApiToken(connection, name)) {
      std::cerr << "lsctl api-token: no token named '" << name << "' is in use\n";
      return 1;
    }
    std::cout << "The token '" << name << "' was revoked.\n";
    return 0;
  }
  // Only list is left at this point. An empty last-used or revoked value prints as "-", so every
  // row keeps five tab-separated fields.
  const auto tokens = storage::ListApiTokens(connection);
  std::cout << "NAME\tCREATED\tCREATED BY\tLAST USED\tREVOKED\n";
  for (const auto& t : tokens)
    std::cout << t.name << "\t" << t.created << "\t" << t.createdBy << "\t"
              << (t.lastUsed.empty() ? "-" : t.lastUsed) << "\t"
              << (t.revoked.empty() ? "-" : t.revoked) << "\n";
  return 0;
}

}  // namespace ls::tools
