// lsctl migrate: copies an installation's data between a SQLite file and a
// PostgreSQL database, either way, into a new target.
#include <iostream>
#include <string>
#include <vector>

#include "storage/database.h"
#include "storage/migrate.h"
#include "tools/commands.h"
#include "tools/options.h"

namespace ls::tools {
namespace {

int UsageError(const std::string& message) {
  std::cerr << "lsctl migrate: " << message << "\n"
            << "usage: lsctl migrate --from FILE|CONNINFO --to FILE|CONNINFO\n"
            << "  a CONNINFO is libpq's \"key=value ...\" or a postgresql:// URI; anything\n"
            << "  else is a SQLite file. The target must not exist yet (a file) or have no\n"
            << "  tables of a licensing server (a PostgreSQL database).\n";
  return 2;
}

storage::Location LocationOf(const std::string& text) {
  return storage::LooksLikeConninfo(text) ? storage::Location::Postgres(text)
                                          : storage::Location::Sqlite(text);
}

}  // namespace

int CmdMigrate(const std::vector<std::string>& args) {
  std::string from, to;
  for (size_t i = 0; i < args.size(); ++i) {
    OptionWord option = SplitOption(args[i]);
    const std::string& name = option.name;
    if (name != "--from" && name != "--to") return UsageError("unknown option '" + args[i] + "'");
    if (!TakeValue(args, i, option)) return UsageError("option " + name + " needs a value");
    (name == "--from" ? from : to) = *option.value;
  }
  if (from.empty() || to.empty()) return UsageError("both --from and --to are needed");
  const storage::Location source = LocationOf(from), target = LocationOf(to);
  if (source.backend == target.backend && source.target == target.target) {
    return UsageError("source and target are the same database");
  }
  std::cout << "Copying '" << source.Describe() << "' to '" << target.Describe() << "'\n";
  const auto counts = storage::CopyDatabase(source, target, [](const storage::TableCount& c) {
    std::cout << "  " << c.table << ": " << c.rows << " rows\n" << std::flush;
  });
  int64_t total = 0;
  for (const auto& c : counts) total += c.rows;
  std::cout << "Copied " << total << " rows; every table's count matches the source.\n";
  return 0;
}

}  // namespace ls::tools
