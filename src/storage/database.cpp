// Connection, Transaction, Store: the database behind its backend, its
// transactions, the server's datasets, NextId and the direct deletes.
#include "storage/database.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "platform/platform.h"
#include "storage/backend.h"
#include "storage/collation.h"
#include "storage/pg_session.h"
#include "storage/schema.h"
#include "base/error.h"
#include "base/metrics.h"
#include "base/text.h"
#include "support/settings.h"
#include "storage/records.h"

namespace ls::storage {

// --- Connection -------------------------------------------------------------

std::string NocaseKey(std::string_view text) { return detail::NocaseKey(text); }

Connection::Connection() = default;
// Closing here releases the backend when a Connection goes out of scope while still open; Close
// does nothing if it is already closed.
Connection::~Connection() { Close(); }

// A closed connection reports Sqlite, the default backend, so callers can ask before anything is
// opened.
Location::Backend Connection::Backend() const {
  return backend_ ? backend_->Kind() : Location::Backend::Sqlite;
}

detail::Backend& Connection::Engine() const {
  if (!backend_) throw Error("The database is not connected");
  return *backend_;
}

// Any earlier backend is released first, and the generation moves past every earlier value, so
// datasets prepared on the old connection notice the change before their next use.
void Connection::Open(const Location& location) {
  Close();
  // The last argument asks for a writable connection; OpenForReading passes true instead.
  backend_ = detail::OpenBackend(location, busyTimeoutMs_, false);
  path_ = backend_->Describe();
  ++generation_;
}

void Connection::OpenForReading(const Location& location) {
  Close();
  backend_ = detail::OpenBackend(location, busyTimeoutMs_, true);
  path_ = backend_->Describe();
  ++generation_;
}

void Connection::WatchCancel(std::shared_ptr<CancelToken> token) {
  Engine().WatchCancel(std::move(token));
}

// The tables and the populate callback share one transaction, and the backend hears Created only
// after the commit succeeds. On any failure the Transaction is destroyed as the try block unwinds,
// which rolls it back, before the catch runs. DiscardCreated and Close then leave no open
// connection, and the exception is thrown again.
void Connection::Create(const Location& location, const std::function<void()>& populate) {
  Close();
  backend_ = detail::CreateBackend(location, busyTimeoutMs_);
  path_ = backend_->Describe();
  ++generation_;
  try {
    Transaction transaction(*this);
    backend_->CreateTables();
    if (populate) populate();
    transaction.Commit();
    backend_->Created();
  } catch (...) {
    // A new file goes again; a PostgreSQL database keeps no table (its DDL
    // is transactional).
    if (backend_) backend_->DiscardCreated();
    Close();
    throw;
  }
}

void Connection::Open(const std::string& path) { Open(Location::Sqlite(path)); }

void Connection::Create(const std::string& path, const std::function<void()>& populate) {
  Create(Location::Sqlite(path), populate);
}

// Returning early on an already closed connection keeps the generation unchanged when there is
// nothing to release.
void Connection::Close() {
  if (!backend_) return;
  backend_.reset();
  ++generation_;
}

bool Connection::IsOpen() const { return backend_ != nullptr; }

// False while closed as well as outside a transaction.
bool Connection::InTransaction() const { return backend_ && backend_->InTransaction(); }

int64_t Connection::DataVersion() { return Engine().DataVersion(); }

// -1 both while closed and when the backend itself reports -1.
int64_t Connection::TotalChanges() const { return backend_ ? backend_->TotalChanges() : -1; }

void Connection::FillMissingKeys() { Engine().FillMissingKeys(); }

Connection::FileChange Connection::CheckFile() const {
  return backend_ ? backend_->CheckFile() : FileChange::None;
}

bool Connection::AloneOnFile() const { return backend_ && backend_->AloneOnFile(); }

// Returns true when nothing committed was lost. Only a false from Replaced tells the caller that
// commits made since the file was replaced are gone.
bool Connection::FollowPath(FileChange change) {
  if (!backend_ || change == FileChange::None) return true;
  // The path is copied before Close, so the warnings and the reopen name the file the connection
  // was on.
  const std::string path = path_;
  const auto warn = [](const std::string& text) {
    platform::WriteEvent(platform::ExecutableFileName(), platform::EventType::Warning, 0, 0, text);
  };
  // When the backend does not leave the path, the connection stays open on its current files and
  // nothing is logged.
  if (!backend_->LeavePath(change)) return true;  // no file under it
  Close();
  // LogRemoved reopens first and then logs, and Replaced logs first. Removed throws after Close,
  // so the connection is left closed.
  switch (change) {
    case FileChange::None:
      return true;
    case FileChange::LogRemoved:
      Open(path);
      warn("The -wal file of the database '" + path +
           "' was removed by another program; what it held is now in the database, "
           "and the server opened the database again.");
      return true;
    case FileChange::Replaced:
      warn("The database '" + path +
           "' was replaced by another program while the server ran; the server now works "
           "on the file at that place (lsctl restore puts a backup in place without this).");
      Open(path);
      return false;
    case FileChange::Removed:
      throw Error("Could not find file '" + path + "'.");
  }
  // Reached only for a value outside the enum's four cases.
  return true;
}

// The message is built before Engine(), but a closed connection still fails with Engine's own "not
// connected" error.
void Connection::Ping() {
  const std::string what = "The database '" + path_ + "' does not answer";
  Engine().Ping(what);
}

// Stored for later Opens and Creates, and applied at once to an open backend.
void Connection::SetBusyTimeout(int milliseconds) {
  busyTimeoutMs_ = milliseconds;
  if (backend_) backend_->SetLockTimeout(milliseconds);
}

// Each text parameter becomes one detail::Value, bound in order to the "?" placeholders.
void Connection::Execute(std::string_view sql, const std::vector<std::string>& textParams) {
  const std::string what = "Could not run \"" + std::string(sql) + "\"";
  Engine().Execute(sql, std::vector<detail::Value>(textParams.begin(), textParams.end()), what);
}

namespace {
// Converts each Param in order: the int64_t alternative stays an integer and the other alternative
// is bound as text, so "?" positions line up with params.
std::vector<detail::Value> Values(const std::vector<Connection::Param>& params) {
  std::vector<detail::Value> values;
  values.reserve(params.size());
  for (const Connection::Param& p : params) {
    if (const auto* n = std::get_if<int64_t>(&p)) {
      values.emplace_back(*n);
    } else {
      values.emplace_back(std::get<std::string>(p));
    }
  }
  return values;
}
}  // namespace

int64_t Connection::QueryInt(std::string_view sql, const std::vector<Param>& params) {
  const std::string what = "Could not run \"" + std::string(sql) + "\"";
  return Engine().QueryInt(sql, Values(params), what);
}

int64_t Connection::Change(std::string_view sql, const std::vector<Param>& params) {
  const std::string what = "Could not run \"" + std::string(sql) + "\"";
  return Engine().Change(sql, Values(params), what);
}

void Connection::ExecuteInt(std::string_view sql, int64_t param) {
  const std::string what = "Could not run \"" + std::string(sql) + "\"";
  Engine().Execute(sql, {detail::Value(param)}, what);
}

// --- Transaction ------------------------------------------------------------

Transaction::Transaction(Connection& connection) : connection_(connection) {
  // Engine() throws on a closed connection, so a Transaction cannot be constructed without one.
  detail::Backend& backend = connection_.Engine();
  const std::string what = "Could not start a transaction on '" + connection_.Path() + "'";
  // An already open transaction makes this one a savepoint inside it. Commit and the destructor
  // use the same flag to pick release or rollback to the savepoint.
  nested_ = backend.TransactionOpen();
  if (nested_) {
    backend.Savepoint(what);
  } else {
    backend.Begin(what);
  }
}

// A second Commit does nothing once done_ is set. If the backend reports a rollback, or the commit
// itself throws, done_ stays false and the destructor rolls back.
void Transaction::Commit() {
  if (done_) return;
  detail::Backend& backend = connection_.Engine();
  const std::string what = "Could not commit on '" + connection_.Path() + "'";
  if (backend.RolledBack(nested_)) throw Error(what + ": the transaction was rolled back");
  if (nested_) {
    backend.ReleaseSavepoint(what);
  } else {
    // Only outermost commits are timed; releasing a savepoint is not observed.
    const metrics::Timer timer(metrics::ObserveCommit);
    backend.Commit(what);
  }
  done_ = true;
}

// Skipped when the connection was closed meanwhile, because Engine() would throw from a
// destructor.
Transaction::~Transaction() {
  if (done_ || !connection_.IsOpen()) return;
  detail::Backend& backend = connection_.Engine();
  if (nested_) {
    backend.RollbackToSavepoint();
  } else {
    backend.Rollback();
  }
}

// --- Store ------------------------------------------------------------------

Store::Store()
    : adsLICENSES(adc, LicensesTable(), Sql({"select * from ", tbl::kLicenses})),
      adsLICENSE(adc, LicensesTable(),
                 Sql({"select * from ", tbl::kLicenses, " where ", col::kLicenseId, "=:id"})),
      adsLICENSE_ALLOCATION(
          adc, LicenseAllocationTable(),
          Sql({"select * from ", tbl::kHandOuts, " where ", col::kLicenseId, "=:id"})),
      adsCOMPUTERS(adc, ComputersTable(), Sql({"select * from ", tbl::kComputers})),
      // The key finds the candidates through its index (rows without a key
      // too, see NocaseKey); the name decides.
      adsCOMPUTER(adc, ComputersTable(),
                  Sql({"select * from ", tbl::kComputers, " where ", col::kComputerName,
                       "=:id COLLATE LS_NOCASE and (", col::kComputerNameKey, "=:key or ",
                       col::kComputerNameKey, " is null)"})),
      adsUSERS(adc, UsersTable(), Sql({"select * from ", tbl::kUsers})),
      adsUSER(adc, UsersTable(),
              Sql({"select * from ", tbl::kUsers, " where ", col::kUserId, "=:id"})),
      adsGetUser(adc, UsersTable(),
                 Sql({"select * from ", tbl::kUsers, " where ", col::kUserDisabled, "=0 and ",
                      col::kUserName, "=", kParam<col::kUserName>, " COLLATE LS_NOCASE"})),
      // Each licence row brings its seat settings and the asking computer's
      // seat of it (the latest of its rows, and the name of its keyed row),
      // so that a capped licence costs the lookup no further query. The
      // subqueries are index probes; over an empty seat table they find
      // nothing at once. "+" keeps the licence's (lease) index out of the
      // first: the computer's key index finds its few rows.
      adsGetLicense(
          adc, LicensesWithSeatsTable(),
          Sql({"select *, (select SEATS from LICENSE_SEATS s where s.", col::kLicenseId, "=",
               tbl::kLicenses, ".", col::kLicenseId, ") as SEATS, (select LEASE_DAYS from "
               "LICENSE_SEATS s where s.", col::kLicenseId, "=", tbl::kLicenses, ".",
               col::kLicenseId, ") as LEASE_DAYS, (select max(h.LAST_DATE) from SEAT_HOLDERS h "
               "where +h.", col::kLicenseId, "=", tbl::kLicenses, ".", col::kLicenseId, " and h.",
               col::kComputerName, "=", kParam<col::kComputerName>, " COLLATE LS_NOCASE and (h.",
               col::kComputerNameKey, "=", kParam<col::kComputerNameKey>, " or h.",
               col::kComputerNameKey, " is null)) as SEAT_LAST_DATE, (select min(h.",
               col::kComputerName, ") from SEAT_HOLDERS h where h.", col::kLicenseId, "=",
               tbl::kLicenses, ".", col::kLicenseId, " and h.", col::kComputerName, "=",
               kParam<col::kComputerName>, " COLLATE LS_NOCASE and h.", col::kComputerNameKey,
               "=", kParam<col::kComputerNameKey>, ") as SEAT_HOLDER_NAME from ", tbl::kLicenses,
               " \r\nwhere ", col::kProductName, "=", kParam<col::kProductName>,
               " COLLATE LS_NOCASE and\r\n", col::kValidTo, ">=", kParam<col::kValidTo>,
               " and (", col::kProductNameKey, "=", kParam<col::kProductNameKey>, " or ",
               col::kProductNameKey, " is null)"})),
      adsGetId(adc, IdGeneratorTable(), Sql({"select * from ", tbl::kIdGenerator})),
      adsNewHandOut(adc, LicenseAllocationTable(),
                    Sql({"select * from ", tbl::kHandOuts, " where ", col::kLicenseId,
                         "=:id and 0=1"})),
      adsLICENSE_SEATS(adc, LicenseSeatsTable(),
                       Sql({"select * from LICENSE_SEATS where ", col::kLicenseId, "=:id"})),
      adsSeatHolder(adc, SeatHoldersTable(),
                    Sql({"select * from SEAT_HOLDERS where ", col::kComputerName,
                         "=:id COLLATE LS_NOCASE and (", col::kComputerNameKey, "=:key or ",
                         col::kComputerNameKey, " is null)"})),
      adsSEAT_HOLDERS(adc, SeatHoldersTable(),
                      Sql({"select * from SEAT_HOLDERS where ", col::kLicenseId, "=:id"})),
      adsNewDenial(adc, DenialsTable(), "select * from DENIALS where 0=1"),
      adsUSER_ROLE(adc, UserRolesTable(),
                   Sql({"select * from USER_ROLES where ", col::kUserId, "=:id"})) {
  // :key is filled at Open with NocaseKey of the text bound at position 1 (":id"), so callers bind
  // only the computer name.
  adsCOMPUTER.DeriveKey(":key", 1);
  // Both product and computer keys of adsGetLicense are derived by parameter name from their text
  // parameters.
  adsGetLicense.DeriveKey(std::string(kParam<col::kProductNameKey>),
                          std::string(kParam<col::kProductName>));
  adsGetLicense.DeriveKey(std::string(kParam<col::kComputerNameKey>),
                          std::string(kParam<col::kComputerName>));
  // Same rule as adsCOMPUTER: :key follows the name bound at position 1.
  adsSeatHolder.DeriveKey(":key", 1);
  // A computer's first request creates its row once across several servers.
  adsCOMPUTER.SerializeByKey(1);
}

Store::~Store() = default;

// Type 1 is capped at int64 max / 10000 = 922337203685477, so that limit times 10,000
// (9223372036854770000) still fits in int64. Every other type is capped at int32 max, 2147483647.
int64_t LargestId(int32_t idType) {
  // Licences and users are addressed by the console's pages as 32-bit
  // numbers; hand-outs never are, and their column holds 64 bits.
  return idType == 1 ? std::numeric_limits<int64_t>::max() / 10000
                     : std::numeric_limits<int32_t>::max();
}

// The counter row is read, checked, advanced by 10,000 and posted inside one transaction. After
// the commit the dataset still holds the posted row, and that new value is returned. Example: a
// stored 41 (scaled 410000) becomes 420000, and 42 is returned.
int64_t Store::NextId(int32_t idType) {
  // Closing first lets SetSql replace the query of a dataset left open by an earlier call.
  adsGetId.Close();
  // The type is our own constant, never request text; stored scaled by 10,000.
  adsGetId.SetSql(Sql({"select * from ", tbl::kIdGenerator, " where ", col::kIdType, "="}) +
                  std::to_string(int64_t{idType} * 10000));
  {
    // Read, increment and post under the write lock, so no other program
    // can take the same value in between.
    Transaction transaction(adc);
    adsGetId.Open();
    // Every throw inside the block closes the dataset first; leaving the block then rolls the
    // transaction back.
    if (adsGetId.IsEmpty()) {
      adsGetId.Close();
      throw Error("No identifier counter of type " + std::to_string(idType) + " in " +
                  tbl::kIdGenerator);
    }
    adsGetId.Edit();
    const int64_t scaled = adsGetId.AsScaled(col::kId);
    // Refused before the counter moves: a counter at its end would
    // otherwise use up a value at every failed call.
    if (scaled >= LargestId(idType) * 10000) {
      adsGetId.Close();
      throw Error("The identifier counter of type " + std::to_string(idType) + " is at " +
                  ScaledToText(scaled) + "; identifiers of this type end at " +
                  std::to_string(LargestId(idType)));
    }
    adsGetId.SetScaled(col::kId, scaled + 10000);
    adsGetId.Post();
    transaction.Commit();
  }
  // From here on the new value is consumed, even when it is no identifier.
  struct CloseAfter {
    Dataset& dataset;
    ~CloseAfter() { dataset.Close(); }
  } closeAfter{adsGetId};
  const int64_t scaled = adsGetId.AsScaled(col::kId);
  // A fractional counter such as scaled 85000 becomes 95000; 95000 % 10000 is 5000, so this throws
  // after the increment was committed.
  if (scaled % 10000 != 0)
    throw Error("'" + ScaledToText(scaled) + "' is not a valid integer value");
  return scaled / 10000;
}

// Opens no Transaction of its own, so the three deletes form one unit only inside a caller's
// transaction.
void Store::DeleteLicense(int32_t licenseId) {
  adc.ExecuteInt(Sql({"delete from ", tbl::kLicenses, " where ", col::kLicenseId, "=?"}),
                 licenseId);
  adc.ExecuteInt("delete from LICENSE_SEATS where LICENSE_ID=?", licenseId);
  adc.ExecuteInt("delete from SEAT_HOLDERS where LICENSE_ID=?", licenseId);
}

// Counts first, so a computer without a seat returns false without running a delete. A row matches
// when its name is equal under LS_NOCASE and its key is equal or NULL.
bool Store::ReleaseSeat(int32_t licenseId, std::string_view computerName) {
  const std::string sql =
      "select count(*) from SEAT_HOLDERS where LICENSE_ID=? and COMPUTER_NAME=? COLLATE LS_NOCASE "
      "and (COMPUTER_NAME_KEY=? or COMPUTER_NAME_KEY is null)";
  const std::vector<Connection::Param> params{int64_t{licenseId}, std::string(computerName),
                                              NocaseKey(computerName)};
  if (adc.QueryInt(sql, params) == 0) return false;
  // The licence id goes into the SQL text through std::to_string of an int32_t, which gives only
  // digits and a sign.
  adc.Execute(
      "delete from SEAT_HOLDERS where LICENSE_ID=" + std::to_string(licenseId) +
          " and COMPUTER_NAME=? COLLATE LS_NOCASE and (COMPUTER_NAME_KEY=? or COMPUTER_NAME_KEY "
          "is null)",
      {std::string(computerName), NocaseKey(computerName)});
  return true;
}

// The comparison is on the stored text, which sorts in time order because ToStorage writes
// "YYYY-MM-DD HH:MM:SS.mmm".
int64_t Store::CountSeatHolders(int64_t licenseId, const std::string& since) {
  return adc.QueryInt("select count(*) from SEAT_HOLDERS where LICENSE_ID=? and LAST_DATE>=?",
                      {licenseId, since});
}

// Matches only rows whose key equals computerKey, not NULL keys as the lookups do. The user is
// cleaned and cut to 30 characters, and true means at least one row changed.
bool Store::RenewSeat(int64_t licenseId, const std::string& computerName,
                      const std::string& computerKey, const std::string& osUser,
                      const DateTime& at) {
  return adc.Change("update SEAT_HOLDERS set OS_USER=?, LAST_DATE=? where LICENSE_ID=? and "
                    "COMPUTER_NAME=? COLLATE LS_NOCASE and COMPUTER_NAME_KEY=?",
                    {Utf8Truncate(CleanUtf8(osUser), 30), at.ToStorage(), licenseId, computerName,
                     computerKey}) > 0;
}

// Seat settings are read into memory before the transaction. Each licence's holders are then
// deleted against its own cutoff, and holders of licences with no seat row against the 30-day
// default. The returned count sums the rows every delete touched.
int64_t Store::PurgeLapsedSeats() {
  // A licence without a seat row leases for the default time, as the
  // endpoint reckons it.
  std::vector<std::pair<int64_t, int>> leases;
  {
    Dataset ds(adc, LicenseSeatsTable(), "select * from LICENSE_SEATS");
    ds.Open();
    for (ds.First(); !ds.IsEmpty() && !ds.Eof(); ds.Next()) {
      // NULL means 30 days, and any stored value is clamped to 1..3650: 0 reads as 1 and 5000
      // reads as 3650.
      const int days = ds.IsNull("LEASE_DAYS")
                           ? 30
                           : static_cast<int>(std::clamp<int64_t>(ds.AsInt("LEASE_DAYS"), 1, 3650));
      leases.emplace_back(ds.AsInt(col::kLicenseId), days);
    }
  }
  int64_t purged = 0;
  Transaction transaction(adc);
  for (const auto& [id, days] : leases) {
    // The days are widened to int64_t before multiplying: 30 days is -2,592,000 seconds.
    const std::string since = DateTime::NowPlus(-int64_t{days} * 86400).ToStorage();
    purged += adc.Change("delete from SEAT_HOLDERS where LICENSE_ID=? and LAST_DATE<?",
                         {id, since});
  }
  purged += adc.Change(
      "delete from SEAT_HOLDERS where LAST_DATE<? and LICENSE_ID not in (select LICENSE_ID from "
      "LICENSE_SEATS)",
      {DateTime::NowPlus(-int64_t{30} * 86400).ToStorage()});
  transaction.Commit();
  return purged;
}

// The returned number is the count read before the delete, not the rows the delete reported.
int64_t Store::PurgeDenials(const DateTime& before) {
  const std::vector<Connection::Param> params{before.ToStorage()};
  const int64_t n = adc.QueryInt("select count(*) from DENIALS where DENIAL_DATE<?", params);
  // Returning before the Transaction is constructed means no write lock is taken when nothing
  // matches.
  if (n == 0) return 0;  // no write lock taken when there is nothing to delete
  Transaction transaction(adc);
  adc.Execute("delete from DENIALS where DENIAL_DATE<?", {before.ToStorage()});
  transaction.Commit();
  return n;
}

// Uses the same name-and-key match as the computer lookups, so rows with no key yet are deleted
// too.
void Store::DeleteComputer(std::string_view computerName) {
  adc.Execute(
      Sql({"delete from ", tbl::kComputers, " where ", col::kComputerName,
           "=? COLLATE LS_NOCASE and (", col::kComputerNameKey, "=? or ", col::kComputerNameKey,
           " is null)"}),
      {std::string(computerName), NocaseKey(computerName)});
}

// Two separate statements, one unit only inside a caller's transaction.
void Store::DeleteUser(int32_t userId) {
  adc.ExecuteInt(Sql({"delete from ", tbl::kUsers, " where ", col::kUserId, "=?"}), userId);
  adc.ExecuteInt("delete from USER_ROLES where USER_ID=?", userId);
}

// coalesce makes a NULL role count as a Viewer. A user with no role row counts as no Viewer.
bool Store::UserIsViewer(int32_t userId) {
  return adc.QueryInt("select count(*) from USER_ROLES where USER_ID=? and "
                      "coalesce(ROLE, '') <> 'Administrator'",
                      {int64_t{userId}}) > 0;
}

// Binds position 1 (":id") and edits the existing role row, or inserts one with the user id when
// there is none. The dataset is left closed either way.
void Store::SetUserViewer(int32_t userId, bool viewer) {
  auto& ds = adsUSER_ROLE;
  ds.Close();
  ds.BindInt(1, userId);
  ds.Open();
  if (ds.IsEmpty()) {
    ds.Insert();
    ds.SetInt(col::kUserId, userId);
  } else {
    ds.Edit();
  }
  ds.SetText("ROLE", viewer ? "Viewer" : "Administrator");
  ds.Post();
  ds.Close();
}

std::string Location::Describe() const {
  // A SQLite target is returned as it is, while a PostgreSQL connection string goes through
  // DescribeConninfo.
  return backend == Backend::Postgres ? detail::DescribeConninfo(target) : target;
}

Location LocationOf(const settings::Database& database) {
  // A non-empty postgres setting takes precedence; otherwise the default SQLite file is used.
  if (!database.postgres.empty()) return Location::Postgres(database.postgres);
  return Location::Sqlite(DefaultDatabasePath());
}

// Examples: "host=db dbname=ls" reads the keyword "host" and stops at '=' (true); " port = 5432"
// allows the blanks (true); "/srv/ls.db" starts with '/' (false); "=x" has no keyword (false);
// "a=b.db" is taken for a connection string.
bool LooksLikeConninfo(std::string_view text) {
  if (text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0) return true;
  // libpq's "key=value" form starts with a keyword and '='; a path never
  // starts that way unless a file name has '=' and no '/' before it.
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  const size_t start = i;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_')) ++i;
  while (i < text.size() && text[i] == ' ') ++i;
  // i > start requires a keyword of at least one letter, digit or '_', and the next non-blank
  // character must be '='.
  return i > start && i < text.size() && text[i] == '=';
}

std::string DefaultDatabasePath() {
  // The file sits under the platform's common documents folder, followed by the fixed
  // "/Kestrix/LicensingServer/LS.db".
  return platform::SpecialFolderPath(platform::kCommonDocuments) +
         "/Kestrix/LicensingServer/LS.db";
}

}  // namespace ls::storage
