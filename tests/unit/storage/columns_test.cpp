// Column kinds as they reach the file and come back: cutting, numbers,
// dates, counters, and the case-insensitive lookups of the datasets.
#include <gtest/gtest.h>

#include "storage/database.h"
#include "storage_fixture.h"
#include "base/error.h"

namespace ls::storage::testing {
namespace {

// column names a USERS text column; stored is what should come back both from the dataset and from
// the file.
struct CutCase {
  const char* column;  // a USERS text column
  std::string value;
  std::string stored;
};

class TextCutTest : public StorageTest, public ::testing::WithParamInterface<CutCase> {};

// The limit counts characters, not bytes, and the cut never splits a character. The value is
// checked before Post and again in the file through Raw, which reads the database directly.
TEST_P(TextCutTest, StoresAtMostTheColumnsCharacters) {
  const CutCase& c = GetParam();
  Dataset& u = store_.adsUSER;
  u.Close();
  u.BindInt(1, 1);
  u.Open();
  u.Insert();
  u.SetInt("USER_ID", 1);
  u.SetText(c.column, c.value);
  EXPECT_EQ(u.AsText(c.column), c.stored);  // the unposted row reads as set
  u.Post();
  u.Close();
  Raw raw(path_);
  EXPECT_EQ(raw.One(std::string("select ") + c.column + " from USERS"), c.stored);
}

// A 16-character value loses its last character to fit text(15), while exactly 15 is kept whole.
INSTANTIATE_TEST_SUITE_P(
    Columns, TextCutTest,
    ::testing::Values(
        // USER_TITLE is text(15).
        CutCase{"USER_TITLE", "Mr", "Mr"},
        CutCase{"USER_TITLE", "123456789012345", "123456789012345"},
        CutCase{"USER_TITLE", "1234567890123456", "123456789012345"},
        // Two-byte letters: 15 characters are 30 bytes and stay whole.
        CutCase{"USER_TITLE", "ééééééééééééééééé", "ééééééééééééééé"},
        // Four-byte characters are never split.
        CutCase{"USER_TITLE", "abcdefghijklmn\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
                "abcdefghijklmn\xF0\x9F\x98\x80"},
        // USER_PASSWORD is text(32); CREATED_BY text(32).
        CutCase{"CREATED_BY", std::string(40, 'x'), std::string(32, 'x')},
        // Broken UTF-8 is repaired before the cut, never stored raw.
        CutCase{"USER_TITLE", "a\xC3", "a\xEF\xBF\xBD"}));

// The same 95-character name is kept whole in COMPUTERS but cut to 80 characters in
// LICENSE_ALLOCATION.
TEST_F(StorageTest, ComputerNameKeepsHundredButAllocationCutsToEighty) {
  const std::string name(95, 'P');
  Dataset& c = store_.adsCOMPUTER;
  c.Close();
  c.BindText(1, name);
  c.Open();
  c.Insert();
  c.SetText("COMPUTER_NAME", name);
  c.Post();
  Dataset& a = store_.adsLICENSE_ALLOCATION;
  a.Close();
  a.BindInt(1, 5);
  a.Open();
  a.Insert();
  a.SetInt("LICENSE_ID", 5);
  a.SetText("COMPUTER_NAME", name);
  a.Post();
  Raw raw(path_);
  EXPECT_EQ(raw.One("select length(COMPUTER_NAME) from COMPUTERS"), "95");
  EXPECT_EQ(raw.One("select length(COMPUTER_NAME) from LICENSE_ALLOCATION"), "80");
}

// With true as its second argument, Raw.One prefixes the SQLite storage class. This shows that the
// text "12" set on USERS is stored as an integer, and the date is stored as text with
// milliseconds.
TEST_F(StorageTest, NumbersAndDatesAreStoredTyped) {
  if (Pg()) GTEST_SKIP() << "SQLite's storage classes; pg_test checks PostgreSQL's column types";
  Dataset& l = store_.adsLICENSE;
  l.Close();
  l.BindInt(1, 9);
  l.Open();
  l.Insert();
  l.SetInt("LICENSE_ID", 9);
  l.SetText("USERS", "12");
  l.SetDateTime("VALID_TO", DateTime{2030, 12, 31, 23, 59, 58, 7});
  l.SetText("CONTROL", "ĉontrol € text");
  l.Post();
  l.Close();
  Raw raw(path_);
  EXPECT_EQ(raw.One("select LICENSE_ID from LICENSES", true), "integer:9");
  EXPECT_EQ(raw.One("select USERS from LICENSES", true), "integer:12");
  EXPECT_EQ(raw.One("select VALID_TO from LICENSES", true), "text:2030-12-31 23:59:58.007");
  EXPECT_EQ(raw.One("select CONTROL from LICENSES", true), "text:ĉontrol € text");
  // A column never set stays NULL rather than getting a default.
  EXPECT_EQ(raw.One("select VALID_FROM from LICENSES"), "NULL");
}

// A NULL integer reads as 0 through AsText and AsInt, but IsNull still reports it. A NULL date
// reads as "" and as no value. An unknown column throws instead of reading as empty.
TEST_F(StorageTest, ReadsEachKindAsText) {
  Raw raw(path_);
  raw.Exec(
      "insert into COMPUTERS (COMPUTER_NAME, COMPUTER_DISABLED, NUMBER_OF_REQUESTS, "
      "LATEST_REQUEST_DATE, CREATED, NOTES) values "
      "('A', NULL, 41, '2026-12-14 13:22:37.123', '2026-12-14 00:00:00.000', NULL)");
  Dataset& c = store_.adsCOMPUTERS;
  c.Close();
  c.Open();
  ASSERT_FALSE(c.IsEmpty());
  EXPECT_EQ(c.AsText("COMPUTER_DISABLED"), "0");  // an empty int reads as 0
  EXPECT_EQ(c.AsInt("COMPUTER_DISABLED"), 0);
  EXPECT_TRUE(c.IsNull("COMPUTER_DISABLED"));
  EXPECT_EQ(c.AsText("NUMBER_OF_REQUESTS"), "41");
  EXPECT_EQ(c.AsText("LATEST_REQUEST_DATE"),
            DateTime({2026, 12, 14, 13, 22, 37, 123}).ToText());
  EXPECT_EQ(c.AsText("CREATED"), DateTime({2026, 12, 14}).ToText());  // date only
  EXPECT_EQ(c.AsText("NOTES"), "");
  EXPECT_EQ(c.AsText("CHANGED"), "");
  EXPECT_FALSE(c.AsDateTime("CHANGED").has_value());
  EXPECT_EQ(c.AsDateTime("LATEST_REQUEST_DATE"), (DateTime{2026, 12, 14, 13, 22, 37, 123}));
  EXPECT_EQ(c.AsText("computer_name"), "A");  // field names ignore case
  EXPECT_THROW(c.AsText("NO_SUCH_COLUMN"), Error);
}

// ID_GENERATOR holds its ID_TYPE values 1 and 4 as 10000 and 40000. AsScaled returns the stored
// number, while AsText divides by 10000, so 75000 reads as "7.5" and 40000 as "4".
TEST_F(StorageTest, CounterIsStoredScaledByTenThousand) {
  Raw raw(path_);
  // The storage-class prefix is requested only on SQLite, so the expected texts differ by back
  // end.
  EXPECT_EQ(raw.Column("select ID_TYPE from ID_GENERATOR order by ID_TYPE", !Pg()),
            Pg() ? (std::vector<std::string>{"10000", "40000"})
                 : (std::vector<std::string>{"integer:10000", "integer:40000"}));
  EXPECT_EQ(raw.Column("select ID from ID_GENERATOR", !Pg()),
            Pg() ? (std::vector<std::string>{"0", "0"})
                 : (std::vector<std::string>{"integer:0", "integer:0"}));
  raw.Exec("update ID_GENERATOR set ID=75000 where ID_TYPE=40000");
  Dataset& g = store_.adsGetId;
  g.Close();
  g.SetSql("select * from ID_GENERATOR where ID_TYPE=40000");
  g.Open();
  EXPECT_EQ(g.AsScaled("ID"), 75000);
  EXPECT_EQ(g.AsText("ID"), "7.5");
  EXPECT_EQ(g.AsText("ID_TYPE"), "4");
  g.Close();
}

// Each bad value throws Error before anything is stored. The inserted row is never posted, so
// USERS stays empty after Close.
TEST_F(StorageTest, RefusedValuesNameTheColumnAndWriteNothing) {
  Dataset& u = store_.adsUSER;
  u.Close();
  u.BindInt(1, 1);
  u.Open();
  u.Insert();
  try {
    u.SetText("USER_DISABLED", "yes");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("USER_DISABLED"), std::string::npos) << e.what();
  }
  EXPECT_THROW(u.SetInt("USER_DISABLED", int64_t{1} << 40), Error);
  EXPECT_THROW(u.SetText("CREATED", "31.02.2026"), Error);
  EXPECT_THROW(u.SetInt("CREATED", 5), Error);
  u.Close();
  Raw raw(path_);
  EXPECT_EQ(raw.One("select count(*) from USERS"), "0");
}

// A moment set on the text column LAST_LOGGED_IN is stored as the first 19 characters of its
// ToText.
TEST_F(StorageTest, MomentInTextColumnIsItsTextCut) {
  AddUser("anna");
  Dataset& g = store_.adsGetUser;
  g.Close();
  g.BindText(1, "anna");
  g.Open();
  g.Edit();
  const DateTime moment{2026, 12, 14, 13, 22, 37, 500};
  g.SetDateTime("LAST_LOGGED_IN", moment);
  g.Post();
  g.Close();
  Raw raw(path_);
  const std::string text = moment.ToText();
  EXPECT_EQ(raw.One("select LAST_LOGGED_IN from USERS"), text.substr(0, 19));
}

// The lookups the datasets make ignore letter case of every script, but not
// accents, and they are exact otherwise.
struct LookupCase {
  std::string stored;
  std::string asked;
  bool found;
};

class NameLookupTest : public StorageTest, public ::testing::WithParamInterface<LookupCase> {};

// The same stored and asked pair is checked three ways: the user lookup, the computer lookup by
// name, and the licence lookup by product.
TEST_P(NameLookupTest, UserComputerAndProduct) {
  const LookupCase& c = GetParam();
  AddUser(c.stored);
  Dataset& g = store_.adsGetUser;
  g.Close();
  g.BindText(1, c.asked);
  g.Open();
  EXPECT_EQ(!g.IsEmpty(), c.found);
  if (c.found) {
    EXPECT_EQ(g.AsText("USER_NAME"), c.stored);
  }
  g.Close();

  Dataset& comp = store_.adsCOMPUTER;
  comp.Close();
  comp.BindText(1, c.stored);
  comp.Open();
  comp.Insert();
  comp.SetText("COMPUTER_NAME", c.stored);
  comp.Post();
  comp.Close();
  comp.BindText(1, c.asked);
  comp.Open();
  EXPECT_EQ(!comp.IsEmpty(), c.found);
  comp.Close();

  Dataset& lic = store_.adsLICENSE;
  lic.Close();
  lic.BindInt(1, 1);
  lic.Open();
  lic.Insert();
  lic.SetText("PRODUCT_NAME", c.stored);
  // A VALID_TO in 2040 lies past the 2030 moment bound below, so only the product name decides
  // whether the licence is found.
  lic.SetDateTime("VALID_TO", DateTime{2040, 1, 1});
  lic.Post();
  lic.Close();
  Dataset& gl = store_.adsGetLicense;
  gl.Close();
  gl.BindText(":PRODUCT_NAME", c.asked);
  gl.BindDateTime(":VALID_TO", DateTime{2030, 6, 1, 12});
  gl.Open();
  EXPECT_EQ(!gl.IsEmpty(), c.found);
  gl.Close();
}

// "a%" not matching "ab" shows that the asked text is not used as a pattern. A trailing blank, a
// prefix, or a differing accent each fail.
INSTANTIATE_TEST_SUITE_P(
    Columns, NameLookupTest,
    ::testing::Values(LookupCase{"admin", "admin", true}, LookupCase{"admin", "ADMIN", true},
                      LookupCase{"école", "ÉCOLE", true}, LookupCase{"ÅSA", "åsa", true},
                      LookupCase{"Ωmega", "ωMEGA", true},
                      LookupCase{"ecole", "école", false}, LookupCase{"admin", "admin ", false},
                      LookupCase{"admin", "adm", false}, LookupCase{"a%", "ab", false}));

// Neither user is found: bob, added with 1, and carl, whose USER_DISABLED is set to NULL directly.
TEST_F(StorageTest, GetUserSkipsDisabledAndEmptyDisabled) {
  AddUser("bob", 1);
  AddUser("carl", 0);
  Raw raw(path_);
  raw.Exec("update USERS set USER_DISABLED=NULL where USER_NAME='carl'");
  for (const char* name : {"bob", "carl"}) {
    Dataset& g = store_.adsGetUser;
    g.Close();
    g.BindText(1, name);
    g.Open();
    EXPECT_TRUE(g.IsEmpty()) << name;
    g.Close();
  }
}

// Licence 1 ends before the bound and is excluded; licence 2 ends exactly at it and is included;
// licence 3 ends after it and is included; licence 4 has no end and is excluded. The product
// "tool" matches "Tool".
TEST_F(StorageTest, GetLicenseHonoursValidTo) {
  Raw raw(path_);
  raw.Exec(
      "insert into LICENSES (LICENSE_ID, PRODUCT_NAME, VALID_TO) values "
      "(1, 'Tool', '2026-01-01 00:00:00.000'), (2, 'Tool', '2026-06-01 12:00:00.000'), "
      "(3, 'Tool', '2026-06-01 12:00:00.001'), (4, 'Tool', NULL)");
  Dataset& gl = store_.adsGetLicense;
  gl.Close();
  gl.BindText(":PRODUCT_NAME", "tool");
  gl.BindDateTime(":VALID_TO", DateTime{2026, 6, 1, 12});
  gl.Open();
  std::vector<std::string> ids;
  for (gl.First(); !gl.Eof(); gl.Next()) ids.push_back(gl.AsText("LICENSE_ID"));
  EXPECT_EQ(ids, (std::vector<std::string>{"2", "3"}));
}

// adsUSER is also bound with the raw text of a request's "id".
struct RawIdCase {
  std::string id;
  bool found;
};

class RawIdTest : public StorageTest, public ::testing::WithParamInterface<RawIdCase> {};

// Only text that reads as the number 7 finds user 7: "7.0" does, but "7abc", "$7", "-1", "" and "7
// or 1=1" find no row, and the row with USER_ID 70 is never matched.
TEST_P(RawIdTest, TextIdFindsOnlyTheNumber) {
  Raw raw(path_);
  raw.Exec("insert into USERS (USER_ID, USER_NAME) values (7, 'seven'), (70, 'seventy')");
  Dataset& u = store_.adsUSER;
  u.Close();
  u.BindText(1, GetParam().id);
  u.Open();
  EXPECT_EQ(!u.IsEmpty(), GetParam().found);
  if (GetParam().found) {
    EXPECT_EQ(u.AsText("USER_NAME"), "seven");
  }
  u.Close();
}

INSTANTIATE_TEST_SUITE_P(Columns, RawIdTest,
                         ::testing::Values(RawIdCase{"7", true}, RawIdCase{"7.0", true},
                                           RawIdCase{"abc", false}, RawIdCase{"", false},
                                           RawIdCase{"7abc", false}, RawIdCase{"$7", false},
                                           RawIdCase{"-1", false},
                                           RawIdCase{"7 or 1=1", false}));

}  // namespace
}  // namespace ls::storage::testing
