// The database file: create, open, missing, corrupt, locked; transactions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "storage/database.h"
#include "storage_fixture.h"
#include "base/error.h"

namespace ls::storage::testing {
namespace {

// Opens the path on a fresh Connection and returns the Error's message, or an empty string when
// Open succeeds. Only Error is caught, so any other exception still fails the test.
std::string OpenError(const std::string& path) {
  Connection c;
  try {
    c.Open(path);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// Each test gets a fresh temporary directory, and TearDown removes it with everything inside, so
// no file outlives its test. Path joins a name onto that directory, and the name may include
// subfolders.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const char* name) { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

// Open must not create a missing file. The message carries the full path, and the file is still
// absent afterwards.
TEST_F(FileTest, MissingFileIsNamedAndNotCreated) {
  const std::string path = Path("LS.db");
  EXPECT_EQ(OpenError(path), "Could not find file '" + path + "'.");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(FileTest, CorruptFileFailsWithSQLitesMessage) {
  const std::string path = Path("LS.db");
  // None of these 8192 bytes forms a database, so SQLite's own reason must reach the message
  // together with the path.
  std::ofstream(path) << std::string(8192, 'Z');
  const std::string error = OpenError(path);
  EXPECT_NE(error.find(path), std::string::npos) << error;
  EXPECT_NE(error.find("file is not a database"), std::string::npos) << error;
}

TEST_F(FileTest, TruncatedDatabaseFailsWithoutACrash) {
  const std::string path = Path("LS.db");
  {
    Store s;
    s.adc.Create(path);
  }
  // After the cut, Open alone may not notice anything, so the read of USERS is also inside the
  // try. Whichever step fails first must throw an Error that says "malformed", not crash.
  std::filesystem::resize_file(path, 4096 + 100);
  Connection c;
  try {
    c.Open(path);
    Dataset d(c, UsersTable(), "select * from USERS");
    d.Open();
    // This line is reached only if both Open and the read of USERS succeeded on the cut file.
    FAIL() << "opened a truncated file";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("malformed"), std::string::npos) << e.what();
  }
}

TEST_F(FileTest, FileWithoutTheTablesIsRefusedByName) {
  const std::string path = Path("LS.db");
  {
    std::ofstream(path).close();
    Raw raw(path);
    raw.Exec("create table LICENSES (LICENSE_ID INTEGER)");
  }
  // The file holds LICENSES but not LICENSE_ALLOCATION. The refusal must name both the path and
  // that missing table.
  EXPECT_EQ(OpenError(path), "The database '" + path + "' has no table LICENSE_ALLOCATION");
}

// Create makes the missing a/b folders, opens the new file (IsOpen), and leaves it in WAL mode
// with exactly the listed tables.
TEST_F(FileTest, CreateMakesFoldersAndAnOwnerOnlyFileInWal) {
  const std::string path = Path("a/b/LS.db");
  {
    Store s;
    s.adc.Create(path);
    EXPECT_TRUE(s.adc.IsOpen());
  }
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Masking st_mode with 0777 keeps only the permission bits. 0600 means read and write for the
  // owner, and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Raw raw(path);
  EXPECT_EQ(raw.One("pragma journal_mode"), "wal");
  EXPECT_EQ(raw.Column("select name from sqlite_master where type='table' order by name"),
            (std::vector<std::string>{"ALERTS_SENT", "ALERT_OUTBOX", "ALERT_REPEAT", "API_TOKENS", "COMPUTERS", "DENIALS", "ID_GENERATOR", "LICENSES",
                                      "LICENSE_ALLOCATION", "LICENSE_SEATS", "SCHEMA_VERSION",
                                      "SEAT_HOLDERS", "USAGE_SUMMARY", "USERS",
                                      "USER_ROLES"}));
  // No object in the file depends on our collation: other tools can write it.
  EXPECT_EQ(raw.One("select count(*) from sqlite_master where sql like '%LS_NOCASE%'"), "0");
  // This checks that the column is present under this exact name with the declared type INTEGER.
  EXPECT_EQ(raw.One("select count(*) from pragma_table_info('LICENSE_ALLOCATION') "
                    "where name='LICENSE_ALOCATION_ID' and type='INTEGER'"),
            "1");
  // These column counts pin the schema: adding or dropping a column in any of these tables fails
  // here.
  EXPECT_EQ(raw.One("select count(*) from pragma_table_info('USERS')"), "17");
  // The old columns and one lookup key each (PRODUCT_NAME_KEY, COMPUTER_NAME_KEY).
  EXPECT_EQ(raw.One("select count(*) from pragma_table_info('LICENSES')"), "15");
  EXPECT_EQ(raw.One("select count(*) from pragma_table_info('COMPUTERS')"), "10");
  EXPECT_EQ(raw.One("select count(*) from pragma_table_info('LICENSE_ALLOCATION')"), "5");
}

// Create must refuse a path that already holds a file, even one that is not a database.
TEST_F(FileTest, CreateRefusesAnExistingFileAndLeavesIt) {
  const std::string path = Path("LS.db");
  std::ofstream(path) << "keep me";
  Store s;
  try {
    s.adc.Create(path);
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("already exists"), std::string::npos) << e.what();
  }
  // Reading back the first line shows that Create neither truncated nor overwrote the file.
  std::ifstream in(path);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
}

TEST_F(FileTest, FailedCreateRemovesTheHalfCreatedFile) {
  const std::string path = Path("LS.db");
  Store s;
  // The callback runs during creation. When it throws, Create passes the Error on, leaves the
  // connection closed, and must remove every file it started.
  EXPECT_THROW(s.adc.Create(path, [] { throw Error("boom"); }), Error);
  EXPECT_FALSE(s.adc.IsOpen());
  // "-wal" and "-shm" belong to WAL mode and "-journal" to rollback mode. All are checked,
  // whatever mode was in effect when the failure hit.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(std::filesystem::exists(path + suffix)) << suffix;
  }
}

TEST_F(StorageTest, LockedFileFailsWithAClearMessage) {
  if (Pg()) GTEST_SKIP() << "a file lock; PostgreSQL locks rows (LockedCounterFailsAndStaysUnchanged)";
  // With a 50 ms busy timeout, the lock error arrives quickly instead of after a long wait.
  store_.adc.SetBusyTimeout(50);
  Raw raw(path_);
  // This raw connection takes SQLite's write lock and holds it until the rollback below.
  raw.Exec("begin immediate");
  try {
    // Constructing a Transaction starts it, so the constructor is where the lock error surfaces.
    Transaction t(store_.adc);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Could not start a transaction on '" + path_ + "': database is locked");
  }
  // A single post without a transaction fails the same way and writes nothing.
  Dataset& c = store_.adsCOMPUTER;
  c.Close();
  c.BindText(1, "PC");
  c.Open();  // reading still works beside a writer (WAL)
  // Insert and SetText only change the dataset's pending row. Post is the step that writes and
  // therefore meets the lock.
  c.Insert();
  c.SetText("COMPUTER_NAME", "PC");
  try {
    c.Post();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Could not insert into COMPUTERS: database is locked");
  }
  c.Close();
  raw.Exec("rollback");
  // The count is taken after the lock is released, so it proves the failed Post left no row
  // behind.
  EXPECT_EQ(raw.One("select count(*) from COMPUTERS"), "0");
}

TEST_F(FileTest, FileLockedByAnotherProgramFailsAtOpen) {
  const std::string path = Path("LS.db");
  {
    Store s;
    s.adc.Create(path);
  }
  Raw raw(path);
  // The file is switched out of WAL first, because under WAL an exclusive transaction still lets
  // readers in. In rollback mode it keeps even Open out.
  raw.Exec("pragma journal_mode=delete");
  raw.Exec("begin exclusive");
  Connection c;
  c.SetBusyTimeout(50);
  try {
    c.Open(path);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Could not open the database '" + path + "': database is locked");
  }
  raw.Exec("rollback");
  // The same Connection object opens once the lock is gone, so a failed Open leaves it reusable.
  c.Open(path);
  EXPECT_TRUE(c.IsOpen());
}

// A Transaction destroyed without Commit rolls back. The user row disappears, and so does NextId's
// increment: both ID_GENERATOR rows read 0 again.
TEST_F(StorageTest, TransactionRollsBackWithoutCommit) {
  try {
    Transaction t(store_.adc);
    AddUser("one");
    store_.NextId(1);
    throw Error("the request failed");
  } catch (const Error&) {
  }
  Raw raw(path_);
  EXPECT_EQ(raw.One("select count(*) from USERS"), "0");
  EXPECT_EQ(raw.Column("select ID from ID_GENERATOR order by ID_TYPE"),
            (std::vector<std::string>{"0", "0"}));
  {
    Transaction t(store_.adc);
    AddUser("two");
    t.Commit();
  }
  EXPECT_EQ(raw.One("select USER_NAME from USERS"), "two");
}

// Nested Transactions on one connection: an inner one left without Commit undoes only its own
// rows, and nothing is kept until the outer one commits.
TEST_F(StorageTest, InnerTransactionIsPartOfTheOuterOne) {
  Raw raw(path_);
  {
    Transaction outer(store_.adc);
    {
      Transaction inner(store_.adc);
      AddUser("kept");
      inner.Commit();
    }
    {
      Transaction inner(store_.adc);
      AddUser("dropped");
    }
    outer.Commit();
  }
  // "dropped" is gone even though the outer transaction committed, because its inner transaction
  // never did.
  EXPECT_EQ(raw.Column("select USER_NAME from USERS"), (std::vector<std::string>{"kept"}));
  {
    Transaction outer(store_.adc);
    Transaction inner(store_.adc);
    AddUser("neither");
    inner.Commit();
  }
  // The inner Commit alone keeps nothing. The count stays at the single "kept" row.
  EXPECT_EQ(raw.One("select count(*) from USERS"), "1");
}

// Closes and reopens adsUSERS, so the names come from a selection taken during this call rather
// than one left open earlier.
std::vector<std::string> UserNames(Store& store) {
  std::vector<std::string> names;
  Dataset& u = store.adsUSERS;
  u.Close();
  u.Open();
  for (u.First(); !u.Eof(); u.Next()) names.push_back(u.AsText("USER_NAME"));
  u.Close();
  return names;
}

TEST_F(StorageTest, ReadingConnectionReadsBesideAWriterAndWritesNothing) {
  AddUser("committed");
  Store reader;
  reader.adc.OpenForReading(location_);
  {
    // The server's connection in the middle of a write: the reader neither
    // waits for it nor sees it.
    Transaction writing(store_.adc);
    AddUser("not yet");
    // Inside the writer's open transaction, the reader does not wait and sees only the committed
    // row.
    EXPECT_EQ(UserNames(reader), (std::vector<std::string>{"committed"}));
    writing.Commit();
  }
  EXPECT_EQ(UserNames(reader), (std::vector<std::string>{"committed", "not yet"}));
  Dataset& u = reader.adsUSER;
  u.Close();
  // Binding -1 selects no row, which prepares the dataset for an insert. Both the Post and the
  // Execute must throw on a reading connection.
  u.BindInt(1, -1);
  u.Open();
  u.Insert();
  u.SetInt("USER_ID", 99);
  u.SetText("USER_NAME", "written");
  EXPECT_THROW(u.Post(), Error);
  u.Close();
  EXPECT_THROW(reader.adc.Execute("DELETE FROM USERS"), Error);
  Raw raw(path_);
  // A count of 2 shows that neither refused write reached the file.
  EXPECT_EQ(raw.One("select count(*) from USERS"), "2");
}

TEST_F(FileTest, ReadingConnectionNamesAMissingFileAndCreatesNone) {
  Connection c;
  try {
    c.OpenForReading(Location::Sqlite(Path("missing.db")));
    // ADD_FAILURE lets the test continue, so the existence check below still runs even if the open
    // wrongly succeeded.
    ADD_FAILURE() << "opened a missing file";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Could not find file '" + Path("missing.db") + "'.");
  }
  EXPECT_FALSE(std::filesystem::exists(Path("missing.db")));
}

// Once the connection is closed, NextId, a dataset Open and DeleteUser each throw Error instead of
// touching a dead handle.
TEST_F(StorageTest, ClosedConnectionRaises) {
  store_.adc.Close();
  EXPECT_THROW(store_.NextId(1), Error);
  Dataset& u = store_.adsUSERS;
  u.Close();
  EXPECT_THROW(u.Open(), Error);
  EXPECT_THROW(store_.DeleteUser(1), Error);
}

}  // namespace
}  // namespace ls::storage::testing
