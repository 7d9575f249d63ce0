// lsctl init-db as the server later reads its database.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "storage/database.h"
#include "storage/digest.h"
#include "storage_fixture.h"

namespace ls::storage::testing {
namespace {

class InitDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("LS_BIN_DIR");
    // Without LS_BIN_DIR, lsctl is looked for under a relative "bin" folder.
    lsctl_ = std::string(bin ? bin : "bin") + "/lsctl";
    if (!std::filesystem::exists(lsctl_)) GTEST_SKIP() << "no lsctl at " << lsctl_;
    dir_ = MakeTempDir();
    // The x folder is not made here, so init-db has to create the parent folder of the database.
    path_ = (dir_ / "x" / "LS.db").string();
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  int Run(const std::string& args) {
    // The paths are wrapped in single quotes for the shell, and the tool's output is discarded.
    const std::string command = "'" + lsctl_ + "' init-db --db '" + path_ + "' " + args +
                                " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    // Gives the exit code, or -1 when the process did not exit normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string lsctl_, path_;
  std::filesystem::path dir_;
};

TEST_F(InitDbTest, AdminIsFoundByGetUserWithTheExactName) {
  // The name and password are non-ASCII, to show the exact bytes come back through GetUser and the
  // hash.
  ASSERT_EQ(Run("--user 'Ådmin Ünal' --password 'sécret'"), 0);
  Store store;
  store.adc.Open(path_);
  Dataset& g = store.adsGetUser;
  // The dataset is closed first so that the bound name is used by the following Open.
  g.Close();
  g.BindText(1, "Ådmin Ünal");
  g.Open();
  ASSERT_FALSE(g.IsEmpty());
  EXPECT_EQ(g.AsText("USER_NAME"), "Ådmin Ünal");
  EXPECT_EQ(g.AsText("USER_PASSWORD"), PasswordHashOf("sécret"));
  EXPECT_EQ(g.AsText("USER_DISABLED"), "0");
  EXPECT_TRUE(g.AsDateTime("CREATED").has_value());
  EXPECT_FALSE(g.AsText("CREATED_BY").empty());
  const std::string adminId = g.AsText("USER_ID");
  g.Close();
  // The admin took the first type-4 identifier; the next one is new.
  EXPECT_EQ(adminId, "1");
  // The admin took identifier 1 of type 4, so the next is 2, while type 1 is untouched and starts
  // at 1.
  EXPECT_EQ(store.NextId(4), 2);
  EXPECT_EQ(store.NextId(1), 1);
}

TEST_F(InitDbTest, RefusesAnExistingFile) {
  ASSERT_EQ(Run("--password one"), 0);
  // The second run must fail on the existing file. The reads below show it kept the first password
  // and exactly one user row.
  EXPECT_NE(Run("--password two"), 0);
  Store store;
  store.adc.Open(path_);
  Dataset& u = store.adsUSERS;
  u.Close();
  u.Open();
  EXPECT_EQ(u.AsText("USER_PASSWORD"), PasswordHashOf("one"));
  u.Next();
  EXPECT_TRUE(u.Eof());
}

}  // namespace
}  // namespace ls::storage::testing
