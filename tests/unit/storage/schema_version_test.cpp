// A database made before the seat tables (or the role table) existed gets
// them when it is opened, with nothing it holds lost; one made now has them
// from the start.
#include <gtest/gtest.h>

#include <string>

#include "storage/database.h"
#include "storage/schema.h"
#include "storage_fixture.h"

namespace ls::storage::testing {
namespace {

class SchemaVersionTest : public StorageTest {
 protected:
  // The database as a server before the seats left it: the five tables only.
  void MakeOlder() {
    store_.adc.Close();
    Raw raw(path_);
    for (const char* t : {"LICENSE_SEATS", "SEAT_HOLDERS", "DENIALS", "USAGE_SUMMARY", "USER_ROLES",
                          "ALERTS_SENT", "API_TOKENS", "ALERT_OUTBOX", "ALERT_REPEAT", "SCHEMA_VERSION"})
      raw.Exec(std::string("drop table ") + t);
    raw.Exec("drop index LICENSE_ALLOCATION_REQUEST_DATE");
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
  EXPECT_EQ(raw.One("select VERSION from SCHEMA_VERSION"), std::to_string(kSchemaVersion));
  for (const char* t : {"LICENSE_SEATS", "SEAT_HOLDERS", "DENIALS", "USAGE_SUMMARY", "USER_ROLES",
                        "ALERTS_SENT", "API_TOKENS"})
    EXPECT_EQ(raw.One(std::string("select count(*) from ") + t), "0") << t;
}

// A database of the seat tables' version (2) gets the usage reports'
// summary table and the hand-out time index, its rows kept.
TEST_F(SchemaVersionTest, OpeningAVersion2DatabaseAddsTheReportTableAndIndex) {
  store_.adc.Close();
  {
    Raw raw(path_);
    raw.Exec("drop table USAGE_SUMMARY");
    raw.Exec("drop index LICENSE_ALLOCATION_REQUEST_DATE");
    raw.Exec("update SCHEMA_VERSION set VERSION = 2");
    raw.Exec("insert into DENIALS (LICENSE_ID, COMPUTER_NAME) values (7, 'C')");
  }
  store_.adc.Open(location_);
  Raw raw(path_);
  EXPECT_EQ(raw.One("select VERSION from SCHEMA_VERSION"), std::to_string(kSchemaVersion));
  EXPECT_EQ(raw.One("select count(*) from USAGE_SUMMARY"), "0");
  EXPECT_EQ(raw.One(Pg() ? "select count(*) from pg_indexes where indexname = "
                           "'license_allocation_request_date'"
                         : "select count(*) from sqlite_master where name = "
                           "'LICENSE_ALLOCATION_REQUEST_DATE'"),
            "1");
  EXPECT_EQ(Count("DENIALS"), 1);
}

TEST_F(SchemaVersionTest, OpeningAnOlderDatabaseAddsTheTablesAndKeepsTheRows) {
  MakeOlder();
  store_.adc.Open(location_);
  Raw raw(path_);
  EXPECT_EQ(raw.One("select VERSION from SCHEMA_VERSION"), std::to_string(kSchemaVersion));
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

// A database of the seats' version (2) gets the role table; its users stay
// Administrators, and a role written then is read back.
TEST_F(SchemaVersionTest, OpeningAVersionTwoDatabaseAddsTheRoleTable) {
  store_.adc.Close();
  {
    Raw raw(path_);
    raw.Exec("drop table USER_ROLES");
    raw.Exec("update SCHEMA_VERSION set VERSION = 2");
    raw.Exec("insert into USERS (USER_ID, USER_NAME, USER_DISABLED) values (5, 'ann', 0)");
    raw.Exec("insert into SEAT_HOLDERS (LICENSE_ID, COMPUTER_NAME) values (7, 'A')");
  }
  store_.adc.Open(location_);
  Raw raw(path_);
  EXPECT_EQ(raw.One("select VERSION from SCHEMA_VERSION"), std::to_string(kSchemaVersion));
  EXPECT_EQ(Count("SEAT_HOLDERS"), 1);
  EXPECT_FALSE(store_.UserIsViewer(5));
  {
    Transaction tx(store_.adc);
    store_.SetUserViewer(5, true);
    tx.Commit();
  }
  EXPECT_TRUE(store_.UserIsViewer(5));
  EXPECT_EQ(raw.One("select ROLE from USER_ROLES where USER_ID = 5"), "Viewer");
}

// The role row says Viewer for anything but "Administrator" (the role that
// can change nothing is the safe reading of a row another program wrote);
// setting a role again overwrites the one row; deleting the user deletes it.
TEST_F(SchemaVersionTest, RoleRowsAreReadSafelyAndGoWithTheirUser) {
  Raw raw(path_);
  raw.Exec("insert into USERS (USER_ID, USER_NAME, USER_DISABLED) values (1, 'a', 0), (2, 'b', 0),"
           " (3, 'c', 0), (4, 'd', 0)");
  raw.Exec("insert into USER_ROLES (USER_ID, ROLE) values (1, 'Administrator'), (2, 'viewer'),"
           " (3, NULL)");
  EXPECT_FALSE(store_.UserIsViewer(1));
  EXPECT_TRUE(store_.UserIsViewer(2));
  EXPECT_TRUE(store_.UserIsViewer(3));
  EXPECT_FALSE(store_.UserIsViewer(4));  // no row
  {
    Transaction tx(store_.adc);
    store_.SetUserViewer(2, false);
    store_.SetUserViewer(2, false);
    store_.DeleteUser(3);
    tx.Commit();
  }
  EXPECT_FALSE(store_.UserIsViewer(2));
  EXPECT_EQ(raw.One("select count(*) from USER_ROLES where USER_ID = 2"), "1");
  EXPECT_EQ(raw.One("select count(*) from USER_ROLES where USER_ID = 3"), "0");
  EXPECT_EQ(raw.One("select count(*) from USERS where USER_ID = 3"), "0");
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
