// A database made before the seat tables existed gets them when it is
// opened, with nothing it holds lost; one made now has them from the start.
#include <gtest/gtest.h>

#include "storage/database.h"
#include "storage_fixture.h"

namespace ls::storage::testing {
namespace {

class SchemaVersionTest : public StorageTest {
 protected:
  // The database as a server before the seats left it: the five tables only.
  void MakeOlder() {
    store_.adc.Close();
    Raw raw(path_);
    for (const char* t : {"LICENSE_SEATS", "SEAT_HOLDERS", "DENIALS", "API_TOKENS", "SCHEMA_VERSION"})
      raw.Exec(std::string("drop table ") + t);
    raw.Exec("insert into LICENSES (LICENSE_ID, PRODUCT_NAME, USERS) values (7, 'Writer', 3)");
    raw.Exec("insert into LICENSE_ALLOCATION (LICENSE_ID, LICENSE_ALOCATION_ID) values (7, 1)");
  }
  int64_t Count(const char* table) {
    Raw raw(path_);
    return std::stoll(raw.One(std::string("select count(*) from ") + table));
  }
};

TEST_F(SchemaVersionTest, NewDatabaseHasTheAddedTablesAtTheCurrentVersion) {
  Raw raw(path_);
  EXPECT_EQ(raw.One("select VERSION from SCHEMA_VERSION"), "3");
  for (const char* t : {"LICENSE_SEATS", "SEAT_HOLDERS", "DENIALS", "API_TOKENS"})
    EXPECT_EQ(raw.One(std::string("select count(*) from ") + t), "0") << t;
}

TEST_F(SchemaVersionTest, OpeningAnOlderDatabaseAddsTheTablesAndKeepsTheRows) {
  MakeOlder();
  store_.adc.Open(location_);
  Raw raw(path_);
  EXPECT_EQ(raw.One("select VERSION from SCHEMA_VERSION"), "3");
  EXPECT_EQ(raw.One("select USERS from LICENSES where LICENSE_ID = 7"), "3");
  EXPECT_EQ(Count("LICENSE_ALLOCATION"), 1);
  // The added tables work as the endpoint uses them, keys included.
  Dataset& holders = store_.adsSeatHolder;
  holders.Close();
  holders.BindText(1, "PC-1");
  holders.Open();
  holders.Insert();
  holders.SetInt("LICENSE_ID", 7);
  holders.SetText("COMPUTER_NAME", "PC-1");
  holders.Post();
  holders.Close();
  holders.BindText(1, "pc-1");
  holders.Open();
  EXPECT_FALSE(holders.IsEmpty());
  holders.Close();
  // Opening it again finds it up to date and changes nothing.
  Reopen();
  EXPECT_EQ(Count("SCHEMA_VERSION"), 1);
  EXPECT_EQ(Count("SEAT_HOLDERS"), 1);
}

TEST_F(SchemaVersionTest, DeletingALicenceDeletesItsSeatsNotItsHandOuts) {
  Raw raw(path_);
  raw.Exec("insert into LICENSES (LICENSE_ID, PRODUCT_NAME) values (7, 'Writer'), (8, 'Writer')");
  raw.Exec("insert into LICENSE_ALLOCATION (LICENSE_ID, LICENSE_ALOCATION_ID) values (7, 1)");
  raw.Exec("insert into LICENSE_SEATS (LICENSE_ID, SEATS, LEASE_DAYS) values (7, 3, 30), (8, 3, 30)");
  raw.Exec("insert into SEAT_HOLDERS (LICENSE_ID, COMPUTER_NAME) values (7, 'A'), (7, 'B'), (8, 'A')");
  raw.Exec("insert into DENIALS (LICENSE_ID, COMPUTER_NAME) values (7, 'C')");
  {
    Transaction tx(store_.adc);
    store_.DeleteLicense(7);
    tx.Commit();
  }
  EXPECT_EQ(raw.One("select count(*) from LICENSES"), "1");
  EXPECT_EQ(raw.One("select count(*) from LICENSE_SEATS where LICENSE_ID = 7"), "0");
  EXPECT_EQ(raw.One("select count(*) from SEAT_HOLDERS where LICENSE_ID = 7"), "0");
  EXPECT_EQ(raw.One("select count(*) from SEAT_HOLDERS where LICENSE_ID = 8"), "1");
  EXPECT_EQ(raw.One("select count(*) from LICENSE_ALLOCATION"), "1");
  EXPECT_EQ(raw.One("select count(*) from DENIALS"), "1");
}

TEST_F(SchemaVersionTest, ReleaseFindsTheHolderInAnyLetterCase) {
  Raw raw(path_);
  raw.Exec("insert into SEAT_HOLDERS (LICENSE_ID, COMPUTER_NAME) values (7, 'Pc-1'), (8, 'Pc-1')");
  {
    Transaction tx(store_.adc);
    EXPECT_TRUE(store_.ReleaseSeat(7, "PC-1"));
    EXPECT_FALSE(store_.ReleaseSeat(7, "PC-1"));
    tx.Commit();
  }
  EXPECT_EQ(raw.One("select count(*) from SEAT_HOLDERS where LICENSE_ID = 7"), "0");
  EXPECT_EQ(raw.One("select count(*) from SEAT_HOLDERS where LICENSE_ID = 8"), "1");
}

}  // namespace
}  // namespace ls::storage::testing
