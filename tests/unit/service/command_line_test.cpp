// Switches and the account argument of the command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/command_line.h"

namespace ls::service {
namespace {

struct SwitchCase {
  const char* arg;
  bool isInstall;
};

class SwitchTest : public testing::TestWithParam<SwitchCase> {};

// IsSwitch accepts only exactly one leading hyphen or slash followed by the whole name, ignoring
// letter case. A doubled hyphen, a backslash, a missing prefix, a trailing blank, an extra letter
// or a missing letter each make it fail, and so do "-" and "".
TEST_P(SwitchTest, HyphenOrSlashThenTheNameInAnyCase) {
  EXPECT_EQ(IsSwitch(GetParam().arg, "INSTALL"), GetParam().isInstall) << GetParam().arg;
}

INSTANTIATE_TEST_SUITE_P(Cases, SwitchTest,
                         testing::Values(SwitchCase{"-INSTALL", true}, SwitchCase{"/install", true},
                                         SwitchCase{"-InStAlL", true}, SwitchCase{"INSTALL", false},
                                         SwitchCase{"--INSTALL", false},
                                         SwitchCase{"-INSTALLX", false},
                                         SwitchCase{"-INSTAL", false}, SwitchCase{"-", false},
                                         SwitchCase{"", false}, SwitchCase{"\\INSTALL", false},
                                         SwitchCase{"-INSTALL ", false}));

// The name field is used only as the generated test name; account and password are the parts
// CutAccountArgument is expected to return.
struct AccountCase {
  const char* name;
  const char* argument;
  const char* account;
  const char* password;
};

class AccountTest : public testing::TestWithParam<AccountCase> {};

// By these cases, the account starts after the first USER= in any letter case, wherever it stands,
// and is kept exactly as written, with its blanks and semicolons. It stops at the word PASSWORD
// even without an equals sign, so "USER=annPASSWORDS" gives "ann". The password is only what
// follows PASSWORD=, which is why "PASSWORD=pwUSER=ann" gives the password "pwUSER=ann" while its
// USER= still yields "ann".
TEST_P(AccountTest, CutAsWritten) {
  const auto& c = GetParam();
  AccountArgument a = CutAccountArgument(c.argument);
  EXPECT_EQ(a.account, c.account);
  EXPECT_EQ(a.password, c.password);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AccountTest,
    testing::Values(
        AccountCase{"BlankBeforePassword", "USER=ann PASSWORD=pw", "ann ", "pw"},
        AccountCase{"DirectlyJoined", "USER=annPASSWORD=pw", "ann", "pw"},
        AccountCase{"LowerCaseUserNoPassword", "user=ann", "ann", ""},
        AccountCase{"SemicolonStays", "USER=ann;PASSWORD=p w", "ann;", "p w"},
        AccountCase{"PasswordWordWithoutEquals", "USER=annPASSWORDS", "ann", ""},
        AccountCase{"PasswordBeforeUser", "PASSWORD=pwUSER=ann", "ann", "pwUSER=ann"},
        AccountCase{"OnlyPassword", "password=pw", "", "pw"},
        AccountCase{"PrefixBeforeUser", "xUSER=ann", "ann", ""},
        AccountCase{"EmptyAccount", "USER=PASSWORD=pw", "", "pw"},
        AccountCase{"NoAccountWords", "-SILENT", "", ""},
        AccountCase{"FirstUserCounts", "USER=a USER=b", "a USER=b", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Only argv[3] is read. With argc 3, the USER= in argv[2] is ignored, and both values come back
// empty in place of the earlier "ann" and "pw12".
TEST(ServiceAccountFrom, OnlyTheThirdArgumentAndThePasswordIsMaskedInArgv) {
  std::string prog = "lsserver", a1 = "-INSTALL", a2 = "-SILENT", a3 = "USER=annPASSWORD=pw12";
  // argv points into a3's own buffer, so the masking of argv[3] changes that buffer in place.
  std::vector<char*> argv = {prog.data(), a1.data(), a2.data(), a3.data(), nullptr};
  SetServiceAccountFrom(4, argv.data());
  EXPECT_EQ(ServiceAccount(), "ann");
  EXPECT_EQ(ServicePassword(), "pw12");
  // Each password character becomes one asterisk: the four characters of "pw12" become "****", and
  // the rest of the argument stays as it was.
  EXPECT_STREQ(argv[3], "USER=annPASSWORD=****");

  std::string b1 = "USER=bob";
  std::vector<char*> argv2 = {prog.data(), a1.data(), b1.data(), nullptr};
  SetServiceAccountFrom(3, argv2.data());
  EXPECT_EQ(ServiceAccount(), "");
  EXPECT_EQ(ServicePassword(), "");
}

}  // namespace
}  // namespace ls::service
