#pragma once
// The store: the connection `adc` (a SQLite file, or a PostgreSQL database
// shared by several servers), the datasets with their usage cycle (close,
// bind, open, read or edit or insert, post, close), NextId and the three
// direct deletes. Every value is bound; no request text reaches SQL. The
// code above storage works the same over both backends.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/settings.h"
#include "base/cancel_token.h"
#include "base/error.h"

namespace ls::storage {

// A failure the database reported, with SQLite's extended result code (0 for
// PostgreSQL's and our own), so that monitoring can tell a full disk from a
// lock.
class DatabaseError : public Error {
 public:
  DatabaseError(const std::string& message, int code) : Error(message), code_(code) {}
  int Code() const { return code_; }

 private:
  int code_;
};

// The word monitoring shows for why database work failed: "disk full",
// "locked" or "cannot be written".
std::string FailureWord(const std::exception& failure);
namespace detail {
class Backend;
}

// A local date and time with milliseconds, no zone.
struct DateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;

  static DateTime Now();
  // The local date and time that many seconds from now (negative: ago).
  static DateTime NowPlus(int64_t seconds);
  // The local time zone as people read it, e.g. "CET (UTC+01:00)".
  static std::string ZoneName();
  // "YYYY-MM-DD HH:MM:SS.mmm": how datetime columns are stored (sorts as text).
  std::string ToStorage() const;
  static std::optional<DateTime> FromStorage(std::string_view text);
  // The regional text form: the locale's short date, a blank, its long time;
  // no time at exactly midnight. C locale: "YYYY-MM-DD HH:MM:SS".
  std::string ToText() const;
  // The same with explicit strftime patterns (the C locale's names).
  std::string FormatText(const std::string& dateFormat, const std::string& timeFormat) const;
  // Parses what a date input sends ("YYYY-MM-DD", "YYYY-MM-DDTHH:MM[:SS]",
  // "YYYY-MM-DD HH:MM[:SS[.mmm]]") and the regional text form that ToText
  // writes; nullopt when it is not a valid date.
  static std::optional<DateTime> Parse(std::string_view text);
  bool IsMidnight() const { return hour == 0 && minute == 0 && second == 0 && millisecond == 0; }
  auto operator<=>(const DateTime&) const = default;
};

// Key: a column of ours beside the old ones, holding NocaseKey of the column
// keyOf names; every Post that sets that column sets the key too, so the
// case-insensitive lookups are index lookups (see NocaseKey).
enum class Kind { Ident, Count, Counter, Text, Int, DateTime, LongText, Key };

struct ColumnDef {
  const char* name;
  Kind kind;
  int size = 0;                  // characters, for Kind::Text
  const char* keyOf = nullptr;   // for Kind::Key: the column it is the key of
};

// The index key of a text compared without regard to case (LS_NOCASE):
// texts equal under the comparison have equal keys; different texts rarely
// share one, so a lookup by key still compares the texts. Written into the
// Key columns and bound by the lookups; a row written by another program has
// no key (NULL) until the server fills it in, and the lookups find such rows
// too.
std::string NocaseKey(std::string_view text);

struct TableDef {
  const char* name;
  std::vector<ColumnDef> columns;
  const ColumnDef* Find(std::string_view column) const;
};

const TableDef& LicensesTable();
const TableDef& LicenseAllocationTable();
const TableDef& ComputersTable();
const TableDef& UsersTable();
const TableDef& IdGeneratorTable();
// Beside the five: seat settings, seat holders and refused requests.
const TableDef& LicenseSeatsTable();
const TableDef& SeatHoldersTable();
const TableDef& DenialsTable();
// LICENSES with SEATS, LEASE_DAYS and the asking computer's seat (read only
// but for LICENSES' own columns).
const TableDef& LicensesWithSeatsTable();
// Beside USERS: the console role of a user (none: Administrator).
const TableDef& UserRolesTable();
// The alerts sent once per licence and threshold (an expiry), kept across
// restarts.
const TableDef& AlertsSentTable();
// The read API's tokens (digests only).
const TableDef& ApiTokensTable();

class Connection;

// Where the data lives: a SQLite file (the default), or a PostgreSQL
// database named by a libpq connection string.
struct Location {
  enum class Backend { Sqlite, Postgres };
  Backend backend = Backend::Sqlite;
  std::string target;  // the file's path, or the connection string
  static Location Sqlite(std::string path) { return {Backend::Sqlite, std::move(path)}; }
  static Location Postgres(std::string conninfo) { return {Backend::Postgres, std::move(conninfo)}; }
  // The path, or the connection string without its password.
  std::string Describe() const;
};

// The server's database: [database] postgres when set, else the SQLite
// file DefaultDatabasePath().
Location LocationOf(const settings::Database& database);

// Whether a command-line text names a PostgreSQL database ("postgresql://...",
// "postgres://..." or libpq's "key=value ...") rather than a file.
bool LooksLikeConninfo(std::string_view text);

// One query over one table. Rows are read into memory at Open (a static
// cursor); Post writes the current row back (UPDATE by rowid of the changed
// columns only) or inserts it with the columns that were set. Bound values
// are kept until SetSql, so Close, bind, Open is the whole cycle.
//
// Binding text where an INTEGER column is compared (adsUSER's raw "id"): SQLite
// takes text that reads as a number ("7", " 7", "7.0") as that number, so it
// finds row 7; any other text ("abc", "$7") matches no row.
//
// Reading a closed dataset, setting a column outside Edit/Insert, or an
// unknown column name raise ls::Error. Edit on an empty selection begins a
// new row (as Insert); a caller that must refuse a missing row tests IsEmpty.
// First, Next and Insert while a row is being edited raise; Close discards.
//
// Over PostgreSQL the rows come in the order they were inserted (as SQLite
// gives them), and a "select *" opened inside a Transaction locks the rows it
// read (FOR UPDATE) until the transaction ends, so what a request reads and
// then writes back (a counter, USERS) cannot be changed by another server in
// between.
class Dataset {
 public:
  Dataset(Connection& connection, const TableDef& table, std::string sql);
  ~Dataset();
  Dataset(const Dataset&) = delete;
  Dataset& operator=(const Dataset&) = delete;

  void SetSql(std::string sql);  // closes first
  void Close();                  // discards any unposted change
  // Parameters by 1-based position, as the handlers bind them.
  void BindText(int position, std::string_view value);
  void BindInt(int position, int64_t value);
  void BindDateTime(int position, const DateTime& value);
  // By name (":PRODUCT_NAME"), for the one dataset bound by name.
  void BindText(std::string_view name, std::string_view value);
  // The query's parameter `keyParam` (":key") is always NocaseKey of the
  // text bound to the source parameter, filled in at Open; callers bind only
  // the text. Set up once, by the Store.
  void DeriveKey(std::string keyParam, int sourcePosition);
  void DeriveKey(std::string keyParam, std::string sourceName);
  // Binds a text whose NocaseKey the caller already made (outside a lock):
  // the derived key parameter then uses it instead of making it again.
  void BindText(int position, std::string_view value, std::string_view key);
  void BindText(std::string_view name, std::string_view value, std::string_view key);
  void BindDateTime(std::string_view name, const DateTime& value);
  void Open();
  bool IsOpen() const;

  bool IsEmpty() const;
  bool Eof() const;
  // The current row's id (SQLite's rowid, PostgreSQL's ls_rowid) of a
  // "select *" query; 0 for an empty dataset. Resuming a long read after it
  // (ReadListChunk) needs it.
  int64_t RowId() const;
  void First();
  void Next();

  // Reading the current row (an empty dataset reads as an empty row; the row
  // being edited or inserted reads as set so far). Next at the last row sets
  // Eof and stays on that row.
  bool IsNull(std::string_view column) const;
  // The column's text form: ident/count digits; int digits, empty "0";
  // datetime DateTime::ToText, empty ""; counter "8.5"; text as stored.
  std::string AsText(std::string_view column) const;
  int64_t AsInt(std::string_view column) const;       // empty: 0
  std::optional<DateTime> AsDateTime(std::string_view column) const;
  int64_t AsScaled(std::string_view column) const;     // counter: value x 10,000

  // Writing.
  void Edit();    // start editing the current row
  void Insert();  // start a new row, every column empty
  // Text columns are cut to their size in characters; into a number or date
  // column the text is converted (empty text: NULL) or refused with an Error
  // naming the column. SetDateTime into a text column writes ToText, cut.
  void SetText(std::string_view column, std::string_view value);
  void SetInt(std::string_view column, int64_t value);
  void SetDateTime(std::string_view column, const DateTime& value);
  void SetScaled(std::string_view column, int64_t scaled);
  void SetNull(std::string_view column);
  void Post();

  // Inside a Transaction, opening this dataset first waits for any other
  // transaction that opened it with the same text at `position` (compared
  // case-insensitively, as the lookups compare), so a lookup followed by an
  // insert of a missing row creates that row once, however many servers do
  // it at the same moment. SQLite needs nothing: a transaction there already
  // holds the file's write lock.
  void SerializeByKey(int position);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Connection {
 public:
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens the location's database (never creates one).
  void Open(const Location& location);
  // Opens it for reading only, beside the server's own connection: for a
  // long read that must not hold RequestLock (a list page of many thousand
  // rows). Nothing is written through it (PRAGMA query_only, or a read-only
  // PostgreSQL session; the keys are left to the server's connection), and a
  // statement reads one consistent state of the data beside any writer
  // (SQLite's WAL snapshot; PostgreSQL's statement snapshot).
  void OpenForReading(const Location& location);
  // From now on every statement fails once the token is cancelled (the
  // reader of a page whose client has gone), and one running then is broken
  // off: SQLite's progress handler, PostgreSQL's cancel request.
  void WatchCancel(std::shared_ptr<CancelToken> token);
  // Creates the database: a new file, or the five tables in an existing
  // (empty) PostgreSQL database, with the two ID_GENERATOR rows; populate runs
  // in the same transaction. PostgreSQL refuses when any of the tables exists.
  void Create(const Location& location, const std::function<void()>& populate = {});
  Location::Backend Backend() const;
  // Internal to storage: the engine of the open connection; raises "The
  // database is not connected" when it is closed.
  detail::Backend& Engine() const;

  // Opens an existing database file (never creates it) with WAL and
  // synchronous=FULL, and registers the ICU collation LS_NOCASE. Fails with
  // "Could not find file '<path>'." for a missing file, with SQLite's message
  // for a corrupt or locked one, and names a missing table.
  void Open(const std::string& path);
  // Creates a new database file with the five tables (lsctl init-db), readable
  // by its owner only, with its missing folders. Refuses an existing file.
  // populate, when given, fills the new tables in the same transaction; on any
  // failure the half-created file is removed again. Leaves the database open.
  void Create(const std::string& path, const std::function<void()>& populate = {});
  void Close();
  bool IsOpen() const;
  // What another program did to the open SQLite file since it was opened:
  // a connection whose file was removed or replaced at its path, or whose
  // -wal file was removed, still works, on files nobody else sees, and what
  // it commits there is lost. Two stats (the file and its -wal), no I/O.
  enum class FileChange { None, Removed, Replaced, LogRemoved };
  FileChange CheckFile() const;
  // Whether the database was opened for this connection alone: a SQLite file
  // on a disk too full for its WAL index (the -shm file), opened with the
  // index in memory and the file locked; other programs and the readers of
  // Connection::OpenForReading cannot open it until the connection is
  // opened again with room on the disk.
  bool AloneOnFile() const;
  // Puts the connection back on the files at the path after CheckFile found
  // a change, and logs what happened:
  // - LogRemoved: writes what the open (removed) -wal holds into the
  //   database, every commit so far included, then opens the file again.
  //   Returns true: nothing committed was lost.
  // - Replaced: leaves the replaced file (what was committed into it since is
  //   gone with it) and opens the file now at the path. Returns false.
  // - Removed: closes and raises "Could not find file '<path>'.".
  // Leaving a file behind, the connection deletes its -wal and -shm only
  // when they are still its own, so the file at the path never gets a log
  // that belongs to another.
  bool FollowPath(FileChange change);
  // A trivial read of a table of ours; raises when the database does not answer.
  void Ping();
  // The file's path, or the PostgreSQL server and database (no password).
  const std::string& Path() const { return path_; }
  // How long a statement waits for another process's lock before it fails
  // with "database is locked" (PostgreSQL: lock_timeout; default 5,000 ms);
  // applies to later Opens too.
  void SetBusyTimeout(int milliseconds);
  // Changes whenever the connection is opened or closed, so datasets know
  // when their prepared statements belong to an earlier connection.
  uint64_t Generation() const { return generation_; }

  // A transaction is open (SQLite rolls one back by itself after some errors).
  bool InTransaction() const;
  // PRAGMA data_version: changes when another connection (another program)
  // committed since the last call; our own commits leave it.
  int64_t DataVersion();
  // Rows this connection inserted, changed or deleted since it opened
  // (SQLite; -1 over PostgreSQL, where other servers write unseen).
  int64_t TotalChanges() const;
  // Gives the rows that have no key (written by another program) theirs;
  // call inside a transaction.
  void FillMissingKeys();

  // The integer of the first column of the one row a query gives, with
  // bound values ("?" placeholders); kept prepared (a count by key).
  using Param = std::variant<int64_t, std::string>;
  int64_t QueryInt(std::string_view sql, const std::vector<Param>& params);

  // An UPDATE or DELETE with bound values ("?" placeholders), kept prepared;
  // returns the rows it touched.
  int64_t Change(std::string_view sql, const std::vector<Param>& params);
  // A direct statement with bound values ("?" placeholders), no rows.
  void Execute(std::string_view sql, const std::vector<std::string>& textParams = {});
  void ExecuteInt(std::string_view sql, int64_t param);

 private:
  // The SQLite file or the PostgreSQL session; null while closed.
  std::unique_ptr<detail::Backend> backend_;
  std::string path_;
  int busyTimeoutMs_ = 5000;
  uint64_t generation_ = 0;
};

// Commits the writes of one request as one transaction; rolls back when it
// is destroyed without Commit (an exception, a refusal). BEGIN IMMEDIATE takes
// the write lock at once, so a locked file fails here, before anything is
// read. Inside another Transaction it becomes a savepoint of the outer one.
class Transaction {
 public:
  explicit Transaction(Connection& connection);
  ~Transaction();
  void Commit();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

 private:
  Connection& connection_;
  bool done_ = false;
  bool nested_ = false;
};

// The connection and the ten datasets of the server module.
// The largest identifier NextId hands out for a type: 64 bits for the
// hand-outs (type 1, never addressed singly), 32 bits for licences and users
// (type 4, which the console addresses as 32-bit numbers).
int64_t LargestId(int32_t idType);

class Store {
 public:
  Store();
  ~Store();
  Connection adc;
  Dataset adsLICENSES, adsLICENSE, adsLICENSE_ALLOCATION, adsCOMPUTERS, adsCOMPUTER,
      adsUSERS, adsUSER, adsGetUser, adsGetLicense, adsGetId;
  // Inserts hand-out rows and selects nothing: opening adsLICENSE_ALLOCATION
  // would read every earlier hand-out of the licence.
  Dataset adsNewHandOut;
  // Seats. adsGetLicense reads each licence with its seat settings and the
  // asking computer's seat (":COMPUTER_NAME"). adsLICENSE_SEATS: the seat row
  // of one licence (":id"); adsSeatHolder: the seats one computer holds or
  // held (":id", its name); adsSEAT_HOLDERS: the holders of one licence
  // (":id"); adsNewDenial inserts denials and selects nothing.
  Dataset adsLICENSE_SEATS, adsSeatHolder, adsSEAT_HOLDERS, adsNewDenial;
  // The role row of one user (":id"; USER_ROLES).
  Dataset adsUSER_ROLE;

  // The next identifier of a type (1: hand-outs; 4: licences and users).
  // Refuses a type without an ID_GENERATOR row, and a counter at the end of
  // its type's range (LargestId) without advancing it; a new value that is
  // no whole number is consumed and fails with "'8.5' is not a valid
  // integer value".
  int64_t NextId(int32_t idType);
  // The licence's row, its seat row and its seat holders; its hand-out rows
  // and its denials stay.
  void DeleteLicense(int32_t licenseId);
  // The seat of one computer (any letter case) of a licence; false when it
  // held none.
  bool ReleaseSeat(int32_t licenseId, std::string_view computerName);
  // Live holders of a licence: a hand-out at or after `since` (a storage
  // DateTime text).
  int64_t CountSeatHolders(int64_t licenseId, const std::string& since);
  // Renews the seat of a holder whose row has this very name and its key:
  // the hand-out's user and time, nothing else (no index but the lease's
  // moves). False when no such row exists.
  bool RenewSeat(int64_t licenseId, const std::string& computerName,
                 const std::string& computerKey, const std::string& osUser, const DateTime& at);
  // Deletes the holder rows whose lease ended (a transaction of its own);
  // returns how many. The console lists only live holders, so nothing shown
  // goes, and a computer that asks again takes a seat as a new holder would.
  int64_t PurgeLapsedSeats();
  // Deletes the denials before `before` (a transaction of its own, or a
  // savepoint of the caller's); returns how many.
  int64_t PurgeDenials(const DateTime& before);
  void DeleteComputer(std::string_view computerName);
  // The user's row and its role.
  void DeleteUser(int32_t userId);
  // Whether the user's role row makes it a Viewer: it holds anything but
  // "Administrator" (no row: an Administrator).
  bool UserIsViewer(int32_t userId);
  // Writes the user's role row ("Viewer" or "Administrator").
  void SetUserViewer(int32_t userId, bool viewer);
};

// <CommonDocumentsDir>/Kestrix/LicensingServer/LS.db, expanded.
std::string DefaultDatabasePath();

}  // namespace ls::storage
