// A licence request whose commit meets a full or failing disk (SQLite's
// files through the fault VFS, on a real database file): the request
// fails, nothing of it stays in the database, and the next request, once
// the disk works again, is served and recorded as if the failed one had
// never been.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "fault_vfs.h"
#include "storage_fixture.h"
#include "licensing/get_license.h"

namespace ls {
namespace {

using storage::testing::FaultVfs;
using storage::testing::Raw;

struct DiskFault {
  const char* name;
  FaultVfs::Op op;
  int nth;  // the call that fails first, 1: the first of the request
  int code;
};

class LicenceOnFailingDiskTest
    : public storage::testing::StorageTest,
      public testing::WithParamInterface<std::tuple<DiskFault, bool>> {
 protected:
  void SetUp() override {
    FaultVfs::Installed().Heal();
    StorageTest::SetUp();
    Raw raw(path_);
    raw.Exec(
        "insert into LICENSES (LICENSE_ID, PRODUCT_NAME, REGISTRATION_NAME, VALID_TO, "
        "LICENSE_KEY, CONTROL, USERS) values (7, 'Writer', 'Reg', '2999-01-01 00:00:00.000', "
        "'k', 'c', 0)");
    if (Known()) {
      raw.Exec("insert into COMPUTERS (COMPUTER_NAME, COMPUTER_DISABLED, NUMBER_OF_REQUESTS) "
               "values ('PC1', 0, 5)");
    }
  }
  void TearDown() override {
    FaultVfs::Installed().Heal();
    StorageTest::TearDown();
  }
  bool Known() const { return std::get<1>(GetParam()); }  // the computer has its row

  // Every row the request writes or changes.
  std::string State() {
    Raw raw(path_);
    std::string state;
    for (const char* sql :
         {"select COMPUTER_NAME || '/' || NUMBER_OF_REQUESTS from COMPUTERS order by 1",
          "select LICENSE_ID || '/' || COMPUTER_NAME || '/' || LICENSE_ALOCATION_ID "
          "from LICENSE_ALLOCATION order by 1",
          "select LICENSE_ID || '/' || USERS from LICENSES order by 1",
          "select * from ID_GENERATOR order by 1"})
      for (const std::string& row : raw.Column(sql)) state += row + "\n";
    return state;
  }
};

TEST_P(LicenceOnFailingDiskTest, FailsWholeAndTheNextRequestWorks) {
  const DiskFault& fault = std::get<0>(GetParam());
  const std::string before = State();
  FaultVfs& disk = FaultVfs::Installed();
  const int failuresBefore = disk.Failures();

  disk.FailFrom(fault.op, fault.nth, fault.code);
  EXPECT_ANY_THROW(RecordLicenceRequest(store_, MakeLicenceRequest("PC1", "anna", "writer")));
  disk.Heal();
  EXPECT_GT(disk.Failures(), failuresBefore) << "the disk was never asked";
  EXPECT_EQ(State(), before);

  const auto handOut = RecordLicenceRequest(store_, MakeLicenceRequest("PC1", "anna", "writer"));
  ASSERT_TRUE(handOut);
  EXPECT_EQ(handOut->licenseId, 7);
  EXPECT_EQ(handOut->reply, "Reg;k;c");
  Raw raw(path_);
  EXPECT_EQ(raw.One("select NUMBER_OF_REQUESTS from COMPUTERS where COMPUTER_NAME='PC1'"),
            Known() ? "6" : "1");
  EXPECT_EQ(raw.One("select count(*) from LICENSE_ALLOCATION"), "1");
  EXPECT_EQ(raw.One("select USERS from LICENSES where LICENSE_ID=7"), "1");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LicenceOnFailingDiskTest,
    testing::Combine(
        testing::Values(DiskFault{"FullAtTheFirstWrite", FaultVfs::Op::Write, 1, SQLITE_FULL},
                        DiskFault{"FullHalfWay", FaultVfs::Op::Write, 3, SQLITE_FULL},
                        DiskFault{"WriteError", FaultVfs::Op::Write, 1, SQLITE_IOERR_WRITE},
                        DiskFault{"SyncError", FaultVfs::Op::Sync, 1, SQLITE_IOERR_FSYNC}),
        testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "_KnownComputer" : "_NewComputer");
    });

}  // namespace
}  // namespace ls
