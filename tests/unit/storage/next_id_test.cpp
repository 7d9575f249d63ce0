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
  const int64_t licence = store_.NextId(4);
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

// Hand-out identifiers are 64-bit, as their column; licences and users are
// addressed as 32-bit numbers. A counter at the end of its type's range is
// refused before it moves, so failing calls use up nothing.
TEST_F(StorageTest, CountersRunToTheEndOfTheirTypesRangeAndStopThere) {
  struct Case {
    int32_t type;
    const char* stored;  // ID, scaled by 10,000
    int64_t next;        // 0: refused
    const char* after;   // ID afterwards
  };
  const Case cases[] = {
      {1, "21474836460000", 2147483647, "21474836470000"},
      {1, "21474836470000", 2147483648LL, "21474836480000"},
      {1, "30000000000000", 3000000001LL, "30000000010000"},
      {1, "9223372036854760000", 922337203685477LL, "9223372036854770000"},
      {1, "9223372036854770000", 0, "9223372036854770000"},
      {1, "9223372036854775000", 0, "9223372036854775000"},
      {4, "21474836460000", 2147483647, "21474836470000"},
      {4, "21474836470000", 0, "21474836470000"},
      {4, "30000000000000", 0, "30000000000000"},
  };
  Raw raw(path_);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " at " + c.stored);
    const std::string row = "ID_TYPE=" + std::to_string(c.type * 10000);
    raw.Exec(std::string("update ID_GENERATOR set ID=") + c.stored + " where " + row);
    for (int attempt = 0; attempt < (c.next ? 1 : 3); ++attempt) {
      if (c.next) {
        EXPECT_EQ(store_.NextId(c.type), c.next);
      } else {
        const std::string error = ErrorOf([&] { store_.NextId(c.type); });
        EXPECT_NE(error.find("identifiers of this type end at " +
                             std::to_string(LargestId(c.type))),
                  std::string::npos)
            << error;
      }
    }
    EXPECT_EQ(raw.One("select ID from ID_GENERATOR where " + row), c.after);
    EXPECT_FALSE(store_.adsGetId.IsOpen());
  }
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
