// The typed rows against the file: each row reads the columns the five
// tables really have (spelled out here, as another program writes them), and
// what a row writes lands in those columns.
#include <gtest/gtest.h>

#include <string>

#include "storage/records.h"
#include "storage_fixture.h"

namespace ls::storage::testing {
namespace {

class RecordsTest : public StorageTest {
 protected:
  // Opens `ds` on its rows (its one parameter bound to `id`).
  static void OpenOn(Dataset& ds, int64_t id) {
    ds.Close();
    ds.BindInt(1, id);
    ds.Open();
  }
};

TEST_F(RecordsTest, LicenceRowReadsEveryColumnAnotherProgramWrote) {
  Raw raw(path_);
  raw.Exec(
      "INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, REGISTRATION_NAME, VALID_FROM, VALID_TO, "
      "CONTROL, USERS, CREATED, CREATED_BY, LICENSE_TYPE, LICENSE_KEY, NOTES, CHANGED, "
      "CHANGED_BY) VALUES (7, 'Tool', 'Acme Ltd', '2026-01-02 03:04:05.000', "
      "'2027-01-02 00:00:00.000', 'C-enc', 12, '2025-05-06 07:08:09.000', 'alice', 'Site', "
      "'K-enc', 'a note', 'not a date', 'bob')");
  OpenOn(store_.adsLICENSE, 7);
  const LicenceRow r = LicenceRow::Read(store_.adsLICENSE);
  store_.adsLICENSE.Close();
  EXPECT_EQ(r.id, 7);
  EXPECT_EQ(r.product, "Tool");
  EXPECT_EQ(r.registration, "Acme Ltd");
  EXPECT_EQ(r.type, "Site");
  EXPECT_EQ(r.key, "K-enc");
  EXPECT_EQ(r.control, "C-enc");
  EXPECT_EQ(r.notes, "a note");
  EXPECT_EQ(r.users, 12);
  ASSERT_TRUE(r.validFrom.value);
  EXPECT_EQ(r.validFrom.value->ToStorage(), "2026-01-02 03:04:05.000");
  EXPECT_EQ(r.validFrom.text, r.validFrom.value->ToText());
  ASSERT_TRUE(r.validTo.value);
  EXPECT_EQ(r.validTo.value->ToStorage(), "2027-01-02 00:00:00.000");
  ASSERT_TRUE(r.stamps.created.value);
  EXPECT_EQ(r.stamps.created.value->ToStorage(), "2025-05-06 07:08:09.000");
  EXPECT_EQ(r.stamps.createdBy, "alice");
  // A text that is no date shows as it is stored, and has no value.
  EXPECT_FALSE(r.stamps.changed.value);
  EXPECT_EQ(r.stamps.changed.text, "not a date");
  EXPECT_EQ(r.stamps.changedBy, "bob");
}

// A number column holding text that is no number (another program wrote it
// into the SQLite file; PostgreSQL refuses such a write) does not make the
// whole row unreadable.
TEST_F(RecordsTest, RowsReadBadNumbersAsZero) {
  if (Pg()) GTEST_SKIP() << "PostgreSQL keeps no text in a number column";
  Raw raw(path_);
  raw.Exec("INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, USERS) VALUES (3, 'Tool', 'many')");
  raw.Exec("INSERT INTO COMPUTERS (COMPUTER_NAME, NUMBER_OF_REQUESTS) VALUES ('PC-1', 'lots')");
  OpenOn(store_.adsLICENSE, 3);
  const LicenceRow l = LicenceRow::Read(store_.adsLICENSE);
  store_.adsLICENSE.Close();
  EXPECT_EQ(l.product, "Tool");
  EXPECT_EQ(l.users, 0);

  Dataset& c = store_.adsCOMPUTER;
  c.Close();
  c.BindText(1, "pc-1");
  c.Open();
  const ComputerRow computer = ComputerRow::Read(c);
  c.Close();
  EXPECT_EQ(computer.name, "PC-1");
  EXPECT_EQ(computer.requests, 0);
  EXPECT_FALSE(computer.disabled);
}

// The edit pages read a missing row (a new licence) as an empty one.
TEST_F(RecordsTest, EmptySelectionReadsAsEmptyRow) {
  OpenOn(store_.adsLICENSE, 99);
  ASSERT_TRUE(store_.adsLICENSE.IsEmpty());
  const LicenceRow none = LicenceRow::Read(store_.adsLICENSE);
  store_.adsLICENSE.Close();
  EXPECT_EQ(none.id, 0);
  EXPECT_TRUE(none.product.empty());
  EXPECT_FALSE(none.validTo.value);
  EXPECT_TRUE(none.validTo.text.empty());
}

// Only 1 disables, as the endpoint and the sign-in read it.
TEST_F(RecordsTest, OnlyOneDisables) {
  Raw raw(path_);
  raw.Exec(
      "INSERT INTO COMPUTERS (COMPUTER_NAME, COMPUTER_DISABLED, NUMBER_OF_REQUESTS, "
      "LATEST_REQUEST_DATE, NOTES) VALUES ('A', 1, 4, '2026-03-04 05:06:07.000', 'n'), "
      "('B', 2, 0, NULL, NULL), ('C', NULL, 0, NULL, NULL)");
  raw.Exec(
      "INSERT INTO USERS (USER_ID, USER_NAME, USER_DISABLED) VALUES (1, 'u1', 1), "
      "(2, 'u2', 0), (3, 'u3', NULL)");
  Dataset& c = store_.adsCOMPUTER;
  for (const auto& [name, disabled] : {std::pair{"A", true}, {"B", false}, {"C", false}}) {
    c.Close();
    c.BindText(1, name);
    c.Open();
    EXPECT_EQ(ComputerRow::Read(c).disabled, disabled) << name;
  }
  c.Close();
  c.BindText(1, "a");
  c.Open();
  const ComputerRow a = ComputerRow::Read(c);
  c.Close();
  EXPECT_EQ(a.requests, 4);
  EXPECT_EQ(a.notes, "n");
  ASSERT_TRUE(a.latestRequest.value);
  EXPECT_EQ(a.latestRequest.value->ToStorage(), "2026-03-04 05:06:07.000");
  for (const auto& [id, disabled] : {std::pair{1, true}, {2, false}, {3, false}}) {
    OpenOn(store_.adsUSER, id);
    const UserRow u = UserRow::Read(store_.adsUSER);
    EXPECT_EQ(u.disabled, disabled) << id;
    EXPECT_EQ(u.id, id);
  }
  store_.adsUSER.Close();
}

TEST_F(RecordsTest, HandOutRowWritesTheAllocationColumns) {
  Dataset& h = store_.adsNewHandOut;
  OpenOn(h, 5);
  h.Insert();
  HandOutRow{41, 5, std::string(90, 'P'), "maria", DateTime{2026, 7, 8, 9, 10, 11, 12}}.Write(h);
  h.Post();
  h.Close();
  Raw raw(path_);
  EXPECT_EQ(raw.One("SELECT LICENSE_ALOCATION_ID || '/' || LICENSE_ID || '/' || OS_USER || '/' || "
                    "REQUEST_DATE FROM LICENSE_ALLOCATION"),
            "41/5/maria/2026-07-08 09:10:11.012");
  // The column holds 80 characters.
  EXPECT_EQ(raw.One("SELECT COMPUTER_NAME FROM LICENSE_ALLOCATION"), std::string(80, 'P'));

  Dataset& all = store_.adsLICENSE_ALLOCATION;
  OpenOn(all, 5);
  const HandOutRow back = HandOutRow::Read(all);
  all.Close();
  EXPECT_EQ(back.id, 41);
  EXPECT_EQ(back.licenseId, 5);
  EXPECT_EQ(back.osUser, "maria");
  EXPECT_EQ(back.requestDate, (DateTime{2026, 7, 8, 9, 10, 11, 12}));
}

TEST_F(RecordsTest, NewUserRowCanSignIn) {
  Dataset& u = store_.adsUSER;
  OpenOn(u, -1);
  u.Insert();
  UserRow row;
  row.id = 9;
  row.name = "Admin";
  row.password = "digest";
  row.stamps.created.value = DateTime{2026, 1, 1, 8};
  row.stamps.createdBy = "root";
  row.WriteNew(u);
  u.Post();
  u.Close();
  Raw raw(path_);
  EXPECT_EQ(raw.One("SELECT USER_ID || '/' || USER_NAME || '/' || USER_PASSWORD || '/' || "
                    "USER_DISABLED || '/' || CREATED || '/' || CREATED_BY FROM USERS"),
            "9/Admin/digest/0/2026-01-01 08:00:00.000/root");
  // The sign-in's lookup (enabled users, any letter case) finds it.
  Dataset& g = store_.adsGetUser;
  g.Close();
  g.BindText(1, "admin");
  g.Open();
  ASSERT_FALSE(g.IsEmpty());
  EXPECT_EQ(UserRow::Read(g).password, "digest");
  g.Close();
}

}  // namespace
}  // namespace ls::storage::testing
