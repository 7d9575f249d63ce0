// A console page's save (a dataset edited or inserted and posted in one
// transaction, as the save handlers do) on a full or failing disk: the
// commit fails, the stored rows stay as they were, the identifier taken is
// given back, and the same datasets save once the disk works again.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "base/error.h"
#include "fault_vfs.h"
#include "storage/database.h"
#include "storage_fixture.h"

namespace ls::storage::testing {
namespace {

struct DiskFault {
  const char* name;
  FaultVfs::Op op;
  int nth;
  int code;
};

class SaveOnFailingDiskTest : public StorageTest,
                              public ::testing::WithParamInterface<std::tuple<DiskFault, bool>> {
 protected:
  void SetUp() override {
    // The fault VFS is SQLite's; the PostgreSQL run has no such disk.
    if (TestingPostgres()) GTEST_SKIP() << "SQLite's files only";
    FaultVfs::Installed().Heal();
    StorageTest::SetUp();
    Raw(path_).Exec(
        "insert into LICENSES (LICENSE_ID, PRODUCT_NAME, NOTES) values (1, 'Writer', 'stored')");
  }
  void TearDown() override {
    if (TestingPostgres()) return;
    FaultVfs::Installed().Heal();
    StorageTest::TearDown();
  }
  bool IsNew() const { return std::get<1>(GetParam()); }

  // The licence page's save: a new licence (with its identifier) or the
  // stored one edited, posted and committed as one transaction.
  void Save(const std::string& notes) {
    Transaction tx(store_.adc);
    Dataset& ds = store_.adsLICENSE;
    ds.Close();
    ds.BindInt(1, IsNew() ? -1 : 1);
    ds.Open();
    if (IsNew()) {
      ds.Insert();
      ds.SetInt("LICENSE_ID", store_.NextId(4));
      ds.SetText("PRODUCT_NAME", "Reader");
    } else {
      ds.Edit();
    }
    ds.SetText("NOTES", notes);
    ds.Post();
    ds.Close();
    tx.Commit();
  }

  std::string State() {
    Raw raw(path_);
    std::string state;
    for (const char* sql : {"select LICENSE_ID || '/' || PRODUCT_NAME || '/' || "
                            "coalesce(NOTES, '') from LICENSES order by 1",
                            "select * from ID_GENERATOR order by 1"})
      for (const std::string& row : raw.Column(sql)) state += row + "\n";
    return state;
  }
};

TEST_P(SaveOnFailingDiskTest, NothingIsSavedAndTheNextSaveWorks) {
  const DiskFault& fault = std::get<0>(GetParam());
  const std::string before = State();
  FaultVfs& disk = FaultVfs::Installed();
  const int failuresBefore = disk.Failures();

  disk.FailFrom(fault.op, fault.nth, fault.code);
  EXPECT_THROW(Save("lost"), Error);
  disk.Heal();
  EXPECT_GT(disk.Failures(), failuresBefore) << "the disk was never asked";
  EXPECT_EQ(State(), before);

  Save("saved");
  Raw raw(path_);
  if (IsNew()) {
    EXPECT_EQ(raw.Column("select PRODUCT_NAME || '/' || coalesce(NOTES, '') from LICENSES "
                         "order by LICENSE_ID"),
              (std::vector<std::string>{"Writer/stored", "Reader/saved"}));
  } else {
    EXPECT_EQ(raw.One("select NOTES from LICENSES where LICENSE_ID=1"), "saved");
  }
  // Reopened as the server opens it after a restart, the file is whole.
  Reopen();
  EXPECT_EQ(raw.One("pragma integrity_check"), "ok");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SaveOnFailingDiskTest,
    ::testing::Combine(
        ::testing::Values(DiskFault{"FullAtTheFirstWrite", FaultVfs::Op::Write, 1, SQLITE_FULL},
                          DiskFault{"FullHalfWay", FaultVfs::Op::Write, 2, SQLITE_FULL},
                          DiskFault{"WriteError", FaultVfs::Op::Write, 1, SQLITE_IOERR_WRITE},
                          DiskFault{"SyncError", FaultVfs::Op::Sync, 1, SQLITE_IOERR_FSYNC}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "_NewLicence" : "_StoredLicence");
    });

}  // namespace
}  // namespace ls::storage::testing
