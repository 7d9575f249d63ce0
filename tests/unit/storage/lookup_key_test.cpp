// The lookup keys behind the case-insensitive lookups: the lookups are index
// searches, they agree with the ICU comparison, and rows that another program
// wrote (without a key, or renamed behind the key's back) are still found.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "storage/database.h"
#include "storage_fixture.h"

namespace ls::storage::testing {
namespace {

class LookupKeyTest : public StorageTest {
 protected:
  void SetUp() override {
    // The file's own indexes, triggers and pragmas; pg_test covers the keys
    // over PostgreSQL.
    if (TestingPostgres()) GTEST_SKIP() << "SQLite's key indexes";
    StorageTest::SetUp();
  }
  // Names found by adsCOMPUTER for `asked`, in the order it returns them.
  std::vector<std::string> FindComputer(const std::string& asked) {
    Dataset& c = store_.adsCOMPUTER;
    c.Close();
    c.BindText(1, asked);
    c.Open();
    std::vector<std::string> names;
    for (c.First(); !c.Eof(); c.Next()) names.push_back(c.AsText("COMPUTER_NAME"));
    c.Close();
    return names;
  }
  void AddComputer(const std::string& name) {
    Dataset& c = store_.adsCOMPUTER;
    c.Close();
    c.BindText(1, name);
    c.Open();
    c.Insert();
    c.SetText("COMPUTER_NAME", name);
    c.Post();
    c.Close();
  }
};

TEST(NocaseKeyTest, EqualUnderTheComparisonMeansEqualKeys) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"admin", "ADMIN", true},  {"école", "ÉCOLE", true}, {"ÅSA", "åsa", true},
      {"Ωmega", "ωMEGA", true},  {"ecole", "école", false}, {"admin", "admin ", false},
      {"PC-1", "PC-2", false},   {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NocaseKey(c.a) == NocaseKey(c.b), c.same) << c.a << " / " << c.b;
  }
  // Broken UTF-8 still gives a key (the text is stored with U+FFFD anyway).
  EXPECT_FALSE(NocaseKey(std::string("PC\xff", 3)).empty());
}

TEST_F(LookupKeyTest, LookupsSearchTheKeyIndex) {
  Raw raw(path_);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  const auto plan = [&](const std::string& sql) {
    std::string all;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, ("explain query plan " + sql).c_str(), -1, &s, nullptr),
              SQLITE_OK);
    while (sqlite3_step(s) == SQLITE_ROW) {
      all += reinterpret_cast<const char*>(sqlite3_column_text(s, 3));
      all += "\n";
    }
    sqlite3_finalize(s);
    return all;
  };
  // The raw connection has no LS_NOCASE; NOCASE stands in, the plan is the same.
  const std::string computer = plan(
      "select * from COMPUTERS where COMPUTER_NAME='a' COLLATE NOCASE and "
      "(COMPUTER_NAME_KEY='k' or COMPUTER_NAME_KEY is null)");
  EXPECT_NE(computer.find("COMPUTERS_COMPUTER_NAME_KEY"), std::string::npos) << computer;
  EXPECT_EQ(computer.find("SCAN"), std::string::npos) << computer;
  const std::string licence = plan(
      "select * from LICENSES where PRODUCT_NAME='a' COLLATE NOCASE and VALID_TO>='x' and "
      "(PRODUCT_NAME_KEY='k' or PRODUCT_NAME_KEY is null)");
  EXPECT_NE(licence.find("LICENSES_PRODUCT_NAME_KEY"), std::string::npos) << licence;
  EXPECT_EQ(licence.find("SCAN"), std::string::npos) << licence;
  sqlite3_close(db);
  // The file depends on nothing of ours: a plain sqlite3 connection writes it.
  raw.Exec("insert into COMPUTERS (COMPUTER_NAME) values ('RAW-1')");
  raw.Exec("update COMPUTERS set COMPUTER_NAME='RAW-2' where COMPUTER_NAME='RAW-1'");
}

TEST_F(LookupKeyTest, PostWritesTheKeyOfTheName) {
  AddComputer("Büro-PC");
  Raw raw(path_);
  EXPECT_EQ(raw.One("select COMPUTER_NAME_KEY from COMPUTERS"), NocaseKey("BÜRO-pc"));
  EXPECT_EQ(FindComputer("BÜRO-PC"), std::vector<std::string>{"Büro-PC"});
  // A new letter case through the dataset: the row stays found. In ASCII
  // letters the key stays as it was; otherwise the trigger cannot tell our
  // write from another program's and empties the key, which the next write
  // of the name fills in again.
  const auto rename = [&](const std::string& from, const std::string& to) {
    Dataset& c = store_.adsCOMPUTER;
    c.Close();
    c.BindText(1, from);
    c.Open();
    c.Edit();
    c.SetText("COMPUTER_NAME", to);
    c.Post();
    c.Close();
  };
  rename("BÜRO-pc", "büro-pc");
  EXPECT_EQ(raw.One("select COMPUTER_NAME_KEY from COMPUTERS"), NocaseKey("büro-pc"));
  rename("büro-pc", "BÜRO-PC");
  EXPECT_EQ(FindComputer("büro-pc"), std::vector<std::string>{"BÜRO-PC"});
  rename("büro-pc", "BÜRO-PC");
  EXPECT_EQ(raw.One("select COMPUTER_NAME_KEY from COMPUTERS"), NocaseKey("büro-pc"));
  EXPECT_EQ(FindComputer("BÜRO-PC"), std::vector<std::string>{"BÜRO-PC"});
}

TEST_F(LookupKeyTest, RowsWrittenByAnotherProgramAreFound) {
  AddComputer("KEPT");
  AddComputer("RENAMED");
  Raw raw(path_);
  // Inserted without a key, and renamed while the key stayed: both are found
  // by their new names, and the old name no longer finds anything.
  raw.Exec("insert into COMPUTERS (COMPUTER_NAME) values ('Élan')");
  raw.Exec("update COMPUTERS set COMPUTER_NAME='Other' where COMPUTER_NAME='RENAMED'");
  // A rename in ASCII letter case only keeps the key, which still fits.
  raw.Exec("update COMPUTERS set COMPUTER_NAME='kept' where COMPUTER_NAME='KEPT'");
  EXPECT_EQ(FindComputer("ÉLAN"), std::vector<std::string>{"Élan"});
  EXPECT_EQ(FindComputer("OTHER"), std::vector<std::string>{"Other"});
  EXPECT_TRUE(FindComputer("renamed").empty());
  EXPECT_EQ(FindComputer("Kept"), std::vector<std::string>{"kept"});
  EXPECT_EQ(raw.One("select COMPUTER_NAME_KEY from COMPUTERS where COMPUTER_NAME='kept'"),
            NocaseKey("KEPT"));

  // FillMissingKeys (run when another program wrote) gives them keys again.
  EXPECT_EQ(raw.One("select count(*) from COMPUTERS where COMPUTER_NAME_KEY is null"), "2");
  {
    Transaction t(store_.adc);
    store_.adc.FillMissingKeys();
    t.Commit();
  }
  EXPECT_EQ(raw.One("select count(*) from COMPUTERS where COMPUTER_NAME_KEY is null"), "0");
  EXPECT_EQ(raw.One("select COMPUTER_NAME_KEY from COMPUTERS where COMPUTER_NAME='Other'"),
            NocaseKey("other"));
  EXPECT_EQ(FindComputer("élan"), std::vector<std::string>{"Élan"});
}

TEST_F(LookupKeyTest, DataVersionMovesOnlyForOtherConnections) {
  const int64_t first = store_.adc.DataVersion();
  AddComputer("OURS");
  EXPECT_EQ(store_.adc.DataVersion(), first);
  Raw raw(path_);
  raw.Exec("insert into COMPUTERS (COMPUTER_NAME) values ('THEIRS')");
  EXPECT_NE(store_.adc.DataVersion(), first);
}

TEST_F(LookupKeyTest, OpenGivesAnOlderFileItsKeys) {
  store_.adc.Close();
  {
    // A file as an earlier version made it: no key columns, indexes or
    // triggers; one key from another ICU version.
    Raw raw(path_);
    raw.Exec("drop trigger COMPUTERS_COMPUTER_NAME_KEY_STALE");
    raw.Exec("drop trigger LICENSES_PRODUCT_NAME_KEY_STALE");
    raw.Exec("drop index COMPUTERS_COMPUTER_NAME_KEY");
    raw.Exec("drop index LICENSES_PRODUCT_NAME_KEY");
    raw.Exec("alter table COMPUTERS drop column COMPUTER_NAME_KEY");
    raw.Exec("insert into COMPUTERS (COMPUTER_NAME) values ('Old-PC')");
    raw.Exec("update LICENSES set PRODUCT_NAME_KEY = 'v00000000-0' where 0");
    raw.Exec("insert into LICENSES (LICENSE_ID, PRODUCT_NAME, PRODUCT_NAME_KEY) "
             "values (1, 'Writer', 'v00000000-0123456789abcdef')");
  }
  store_.adc.Open(path_);
  Raw raw(path_);
  EXPECT_EQ(raw.One("select COMPUTER_NAME_KEY from COMPUTERS"), NocaseKey("old-pc"));
  EXPECT_EQ(raw.One("select PRODUCT_NAME_KEY from LICENSES"), NocaseKey("WRITER"));
  EXPECT_EQ(raw.One("select count(*) from sqlite_master where name in "
                    "('COMPUTERS_COMPUTER_NAME_KEY', 'COMPUTERS_COMPUTER_NAME_KEY_STALE', "
                    "'LICENSES_PRODUCT_NAME_KEY', 'LICENSES_PRODUCT_NAME_KEY_STALE')"),
            "4");
  EXPECT_EQ(FindComputer("OLD-PC"), std::vector<std::string>{"Old-PC"});
}

TEST_F(LookupKeyTest, OpeningAFileInOrderWritesNothing) {
  AddComputer("PC");
  store_.adc.Close();
  // Another program holds the write lock (a backup's source, say, while the
  // server writes): a file whose keys are in order opens all the same.
  Raw raw(path_);
  raw.Exec("begin immediate");
  store_.adc.SetBusyTimeout(50);
  EXPECT_NO_THROW(store_.adc.Open(path_));
  raw.Exec("rollback");
}

}  // namespace
}  // namespace ls::storage::testing
