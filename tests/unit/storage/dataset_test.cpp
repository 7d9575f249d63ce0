// The usage cycle: close, bind, open, read or edit or insert, post, close.
#include <gtest/gtest.h>

#include "storage/database.h"
#include "storage_fixture.h"
#include "base/error.h"

namespace ls::storage::testing {
namespace {

// The first cycle stands for an aborted request: a row is opened and edited, but never posted.
TEST_F(StorageTest, HalfEditedDatasetDoesNotDisturbTheNextUse) {
  AddUser("anna");
  Dataset& g = store_.adsGetUser;
  // A failed request: opened, editing started, a column set, then it ended.
  g.Close();
  g.BindText(1, "anna");
  g.Open();
  g.Edit();
  g.SetText("USER_PASSWORD", "never-posted");

  // The next request runs the whole cycle and sees the stored row only.
  g.Close();
  // The lookup ignores letter case, so the upper-case binding finds the same row. Close discarded
  // the unposted password.
  g.BindText(1, "ANNA");
  g.Open();
  ASSERT_FALSE(g.IsEmpty());
  // A NULL column reads as an empty string through AsText. Raw shows the same value as "NULL"
  // below.
  EXPECT_EQ(g.AsText("USER_PASSWORD"), "");
  g.Edit();
  g.SetText("USER_EMAIL", "anna@example.org");
  g.Post();
  g.Close();

  Raw raw(path_);
  EXPECT_EQ(raw.One("select USER_PASSWORD from USERS"), "NULL");
  EXPECT_EQ(raw.One("select USER_EMAIL from USERS"), "anna@example.org");
}

// Close throws away a pending Insert, so neither a reopen nor the file shows the row.
TEST_F(StorageTest, HalfInsertedRowIsDiscardedByClose) {
  Dataset& l = store_.adsLICENSE;
  l.Close();
  l.BindInt(1, -1);
  l.Open();
  l.Insert();
  l.SetText("PRODUCT_NAME", "lost");
  l.Close();
  l.BindInt(1, -1);
  l.Open();
  EXPECT_TRUE(l.IsEmpty());
  l.Close();
  Raw raw(path_);
  EXPECT_EQ(raw.One("select count(*) from LICENSES"), "0");
}

// Post writes only the columns set through the dataset, and only for the row it holds. Another
// writer's USERS=6 survives instead of being overwritten by the stale 5, and row 2 stays "0/two".
TEST_F(StorageTest, PostUpdatesOnlyTheChangedColumnsOfThatRow) {
  Raw raw(path_);
  raw.Exec(
      "insert into LICENSES (LICENSE_ID, PRODUCT_NAME, USERS, NOTES) values "
      "(1, 'A', 5, 'one'), (2, 'B', 0, 'two')");
  Dataset& l = store_.adsLICENSE;
  l.Close();
  l.BindInt(1, 1);
  l.Open();
  // Another writer raises USERS after our selection was taken.
  raw.Exec("update LICENSES set USERS=6 where LICENSE_ID=1");
  l.Edit();
  l.SetText("NOTES", "edited");
  l.Post();
  l.Close();
  EXPECT_EQ(raw.Column("select USERS || '/' || NOTES from LICENSES order by LICENSE_ID"),
            (std::vector<std::string>{"6/edited", "0/two"}));
}

// The selection is taken at Open: row C, added after Open, is seen only after Close and Open.
TEST_F(StorageTest, SelectionIsTakenAtOpen) {
  Raw raw(path_);
  raw.Exec("insert into COMPUTERS (COMPUTER_NAME) values ('A'), ('B')");
  Dataset& c = store_.adsCOMPUTERS;
  c.Close();
  c.Open();
  raw.Exec("insert into COMPUTERS (COMPUTER_NAME) values ('C')");
  std::vector<std::string> names;
  for (c.First(); !c.Eof(); c.Next()) names.push_back(c.AsText("COMPUTER_NAME"));
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(c.AsText("COMPUTER_NAME"), "B");  // Eof stays on the last row
  c.Close();
  c.Open();
  names.clear();
  for (c.First(); !c.Eof(); c.Next()) names.push_back(c.AsText("COMPUTER_NAME"));
  EXPECT_EQ(names.size(), 3u);
}

// NextId uses its own dataset while adsUSER holds an unposted insert. The pending values survive,
// and on the fresh generator NextId(4) returns 1, hence "1zoe".
TEST_F(StorageTest, SeveralDatasetsOpenAtOnce) {
  // A new user row in the middle of being built while NextId uses adsGetId.
  Dataset& u = store_.adsUSER;
  u.Close();
  u.BindInt(1, -1);
  u.Open();
  u.Insert();
  u.SetText("USER_NAME", "zoe");
  u.SetInt("USER_ID", store_.NextId(4));
  EXPECT_EQ(u.AsText("USER_NAME"), "zoe");
  u.Post();
  u.Close();
  Raw raw(path_);
  EXPECT_EQ(raw.One("select USER_ID || USER_NAME from USERS"), "1zoe");
}

// With no row, IsEmpty and Eof are both true and reads give "" and 0. Edit then starts a new row,
// so Post inserts one in which only USER_PASSWORD is set.
TEST_F(StorageTest, EmptyDatasetReadsAsEmptyRowAndEditBeginsANewRow) {
  Dataset& u = store_.adsUSER;
  u.Close();
  u.BindInt(1, 42);
  u.Open();
  EXPECT_TRUE(u.IsEmpty());
  EXPECT_TRUE(u.Eof());
  EXPECT_EQ(u.AsText("USER_NAME"), "");
  EXPECT_EQ(u.AsInt("USER_ID"), 0);
  u.Edit();
  u.SetText("USER_PASSWORD", "x");
  u.Post();
  u.Close();
  Raw raw(path_);
  EXPECT_EQ(raw.One("select USER_PASSWORD || '/' || coalesce(cast(USER_ID as text), 'none') from USERS"), "x/none");
}

// Each misuse must throw Error rather than act: reading a closed dataset, setting a column outside
// Edit or Insert, moving with a row unposted, a second Insert, and binding a parameter number the
// query lacks.
TEST_F(StorageTest, MisuseRaisesClearErrors) {
  Dataset& u = store_.adsUSER;
  u.Close();
  EXPECT_THROW(u.AsText("USER_NAME"), Error);  // closed
  u.BindInt(1, 1);
  u.Open();
  EXPECT_THROW(u.SetText("USER_NAME", "x"), Error);  // not editing
  u.Insert();
  EXPECT_THROW(u.Next(), Error);  // walking while a row is unposted
  EXPECT_THROW(u.Insert(), Error);
  u.Close();
  Dataset bad(store_.adc, UsersTable(), "select * from USERS where USER_ID=:id");
  bad.BindInt(2, 1);
  EXPECT_THROW(bad.Open(), Error);
  Dataset wrongSql(store_.adc, UsersTable(), "select * from NO_TABLE");
  try {
    wrongSql.Open();
    FAIL();
  } catch (const Error& e) {
    // The missing-table message comes from the backend, so the expected wording depends on whether
    // PostgreSQL is in use.
    EXPECT_NE(std::string(e.what()).find(Pg() ? "does not exist" : "no such table"),
              std::string::npos)
        << e.what();
  }
}

// The row is deleted between Open and Post, so the edit's Post must fail instead of putting the
// row back.
TEST_F(StorageTest, PostOfARowDeletedMeanwhileFails) {
  AddUser("gone");
  Dataset& u = store_.adsUSER;
  u.Close();
  u.BindInt(1, 1);
  u.Open();
  store_.DeleteUser(1);
  u.Edit();
  u.SetText("USER_EMAIL", "x");
  EXPECT_THROW(u.Post(), Error);
  u.Close();
  Raw raw(path_);
  EXPECT_EQ(raw.One("select count(*) from USERS"), "0");
}

// Each delete removes one row by its key. The computer match ignores case, including non-ASCII
// letters, and a name containing quotes matches nothing. Deleting a licence leaves its
// LICENSE_ALLOCATION row in place.
TEST_F(StorageTest, DeletesRemoveOneRowOnly) {
  Raw raw(path_);
  raw.Exec(
      "insert into LICENSES (LICENSE_ID) values (1), (2);"
      "insert into LICENSE_ALLOCATION (LICENSE_ID, COMPUTER_NAME) values (1, 'PC');"
      "insert into COMPUTERS (COMPUTER_NAME) values ('Pc-É'), ('other');"
      "insert into USERS (USER_ID, USER_NAME) values (3, 'a'), (4, 'b')");
  store_.DeleteLicense(1);
  store_.DeleteComputer("PC-é");
  store_.DeleteUser(4);
  store_.DeleteComputer("x' or '1'='1");
  EXPECT_EQ(raw.Column("select LICENSE_ID from LICENSES"), (std::vector<std::string>{"2"}));
  EXPECT_EQ(raw.One("select count(*) from LICENSE_ALLOCATION"), "1");
  EXPECT_EQ(raw.Column("select COMPUTER_NAME from COMPUTERS"),
            (std::vector<std::string>{"other"}));
  EXPECT_EQ(raw.Column("select USER_ID from USERS"), (std::vector<std::string>{"3"}));
}

// Dataset objects made before Reopen still work on the new connection.
TEST_F(StorageTest, DatasetsSurviveAReconnect) {
  AddUser("anna");
  Reopen();
  Dataset& g = store_.adsGetUser;
  g.Close();
  g.BindText(1, "anna");
  g.Open();
  EXPECT_FALSE(g.IsEmpty());
  g.Close();
}

}  // namespace
}  // namespace ls::storage::testing
