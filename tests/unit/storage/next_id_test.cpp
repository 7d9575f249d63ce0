// NextId: the scaled counters of ID_GENERATOR.
#include <gtest/gtest.h>

#include "storage/database.h"
#include "storage_fixture.h"
#include "base/error.h"

namespace ls::storage::testing {
namespace {

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST_F(StorageTest, HandOutsCountFromOne) {
  EXPECT_EQ(store_.NextId(1), 1);
  EXPECT_EQ(store_.NextId(1), 2);
  Raw raw(path_);
  EXPECT_EQ(raw.One("select ID from ID_GENERATOR where ID_TYPE=10000"), "20000");
  EXPECT_EQ(raw.One("select ID from ID_GENERATOR where ID_TYPE=40000"), "0");
}

TEST_F(StorageTest, UsersAndLicencesShareTypeFour) {
  const int64_t user = AddUser("anna");
  const int32_t licence = store_.NextId(4);
  EXPECT_EQ(licence, user + 1);
  Reopen();  // the counter lives in the file, not in the process
  EXPECT_EQ(store_.NextId(4), licence + 1);
  EXPECT_EQ(store_.NextId(1), 1);
}

TEST_F(StorageTest, FractionAdvancesAndThenFails) {
  Raw raw(path_);
  raw.Exec("update ID_GENERATOR set ID=75000 where ID_TYPE=40000");
  EXPECT_EQ(ErrorOf([&] { store_.NextId(4); }), "'8.5' is not a valid integer value");
  EXPECT_EQ(raw.One("select ID from ID_GENERATOR where ID_TYPE=40000"), "85000");
  EXPECT_FALSE(store_.adsGetId.IsOpen());
  EXPECT_EQ(ErrorOf([&] { store_.NextId(4); }), "'9.5' is not a valid integer value");
}

TEST_F(StorageTest, OnlyTheFirstRowOfATypeAdvances) {
  Raw raw(path_);
  raw.Exec("insert into ID_GENERATOR (ID, ID_TYPE) values (500000, 40000)");
  EXPECT_EQ(store_.NextId(4), 1);
  EXPECT_EQ(store_.NextId(4), 2);
  EXPECT_EQ(raw.Column(std::string("select ID from ID_GENERATOR where ID_TYPE=40000 order by ") +
                       RowidColumn()),
            (std::vector<std::string>{"20000", "500000"}));
}

TEST_F(StorageTest, MissingTypeIsRefusedByName) {
  EXPECT_EQ(ErrorOf([&] { store_.NextId(3); }), "No identifier counter of type 3 in ID_GENERATOR");
  Raw raw(path_);
  raw.Exec("delete from ID_GENERATOR where ID_TYPE=10000");
  EXPECT_EQ(ErrorOf([&] { store_.NextId(1); }), "No identifier counter of type 1 in ID_GENERATOR");
  EXPECT_EQ(raw.One("select count(*) from ID_GENERATOR"), "1");
}

TEST_F(StorageTest, CounterBeyondThirtyTwoBitsIsConsumedWithTheConversionError) {
  Raw raw(path_);
  raw.Exec("update ID_GENERATOR set ID=21474836460000 where ID_TYPE=10000");
  EXPECT_EQ(store_.NextId(1), 2147483647);
  EXPECT_EQ(ErrorOf([&] { store_.NextId(1); }), "'2147483648' is not a valid integer value");
  EXPECT_EQ(raw.One("select ID from ID_GENERATOR where ID_TYPE=10000"), "21474836480000");
  // At the very top of the stored range the counter refuses to wrap.
  raw.Exec("update ID_GENERATOR set ID=9223372036854775000 where ID_TYPE=10000");
  EXPECT_NE(ErrorOf([&] { store_.NextId(1); }).find("type 1"), std::string::npos);
  EXPECT_EQ(raw.One("select ID from ID_GENERATOR where ID_TYPE=10000"), "9223372036854775000");
}

TEST_F(StorageTest, LockedCounterFailsAndStaysUnchanged) {
  store_.adc.SetBusyTimeout(50);
  Raw raw(path_);
  // Another program holds the counter: the file's write lock, or the row.
  raw.Exec(Pg() ? "begin; select * from ID_GENERATOR for update" : "begin immediate");
  const std::string error = ErrorOf([&] { store_.NextId(1); });
  EXPECT_NE(error.find(Pg() ? "lock timeout" : "database is locked"), std::string::npos) << error;
  raw.Exec("rollback");
  EXPECT_EQ(store_.NextId(1), 1);
}

TEST_F(StorageTest, RolledBackRequestGivesBackItsIdentifier) {
  {
    Transaction t(store_.adc);
    EXPECT_EQ(store_.NextId(1), 1);
  }
  // The hand-out row was rolled back with it, so the number was never used.
  EXPECT_EQ(store_.NextId(1), 1);
}

}  // namespace
}  // namespace ls::storage::testing
