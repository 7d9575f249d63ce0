// Start-up values: the service name rule, the computer name, line splitting,
// the Repository folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "base/text.h"
#include "support/globals.h"
#include "support/odbc.h"
#include "support/startup.h"

namespace ls {
namespace {

// The executable's file name and the service name expected from it.
struct NameCase {
  const char* file;
  const char* serviceName;
};

class ServiceNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(ServiceNameTest, EveryExeRemovedThen32) {
  EXPECT_EQ(ServiceNameFromFileName(GetParam().file), GetParam().serviceName);
}

// Each ".exe" is removed whatever its case, then "32" is appended. A bare "exe" without the dot
// stays.
INSTANTIATE_TEST_SUITE_P(Cases, ServiceNameTest,
                         testing::Values(NameCase{"lsserver", "lsserver32"},
                                         NameCase{"server.exe", "server32"},
                                         NameCase{"Server.EXE", "Server32"},
                                         NameCase{"a.exe.exe", "a32"},
                                         NameCase{"x.exeY.Exe", "xY32"},
                                         // One pass: a ".exe" formed by a removal stays.
                                         NameCase{"a.e.exexe", "a.exe32"},
                                         NameCase{".exe", "32"}, NameCase{"exe", "exe32"}));

// The test checks only the bounds on the name the platform reports.
TEST(StartupValues, ComputerNameIsAtMost15BytesAndNeverEmpty) {
  const std::string& n = LocalComputerName();
  EXPECT_FALSE(n.empty());
  EXPECT_LE(n.size(), 15u);
}

struct LinesCase {
  const char* name;
  std::string text;
  std::vector<std::string> lines;
};

class SplitLinesTest : public testing::TestWithParam<LinesCase> {};

TEST_P(SplitLinesTest, AnyLineBreak) { EXPECT_EQ(SplitLines(GetParam().text), GetParam().lines); }

// A lone CR, a LF and a CRLF each end a line. A break at the very end adds no empty line, so "\n"
// gives one empty line and "" gives none. The lambda names each case after its name field.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitLinesTest,
    testing::Values(LinesCase{"Empty", "", {}}, LinesCase{"NoBreak", "SELECT", {"SELECT"}},
                    LinesCase{"Mixed", "A\r\nB\nC\rD", {"A", "B", "C", "D"}},
                    LinesCase{"TrailingBreak", "A\r\nB\r\n", {"A", "B"}},
                    LinesCase{"EmptyLinesKept", "A\n\n\r\nB", {"A", "", "", "B"}},
                    LinesCase{"LoneBreak", "\n", {""}}),
    [](const auto& info) { return std::string(info.param.name); });

class RepositoryFolderTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the trailing XXXXXX in place, so the template must be a writable array,
    // not a literal.
    char tmpl[] = "/tmp/ls-startup-unit-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    unsetenv("LS_COMMON_APPDATA");
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

// The test has three steps: the missing parents are created, a second call leaves an existing
// folder's mode and files alone, and a path that runs through a regular file fails without
// throwing.
TEST_F(RepositoryFolderTest, CreatedAlongThePathExistingLeftAloneFailureSilent) {
  const std::string appdata = dir_ + "/not/yet/there";
  setenv("LS_COMMON_APPDATA", appdata.c_str(), 1);
  CreateRepositoryFolder();
  const std::string repo = appdata + "/Corvane/Repository";
  ASSERT_TRUE(std::filesystem::is_directory(repo));

  std::ofstream(repo + "/keep") << "x";
  // The 0700 mode and the keep file are markers: the second call would change one of them if it
  // recreated or reset the folder.
  chmod(repo.c_str(), 0700);
  CreateRepositoryFolder();
  struct stat st;
  ASSERT_EQ(stat(repo.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(repo + "/keep"));

  const std::string file = dir_ + "/a-file";
  std::ofstream(file) << "x";
  setenv("LS_COMMON_APPDATA", file.c_str(), 1);
  EXPECT_NO_THROW(CreateRepositoryFolder());
}

TEST_F(RepositoryFolderTest, RunStartupFormsTheValuesInOneGo) {
  // The reserved words come from beside the executable: here the test's own.
  const std::string words = platform::ExecutableDir() + "/sql_reserved_words.txt";
  std::ofstream(words) << "SELECT\r\nFROM\r\nWHERE\r\n";
  setenv("LS_COMMON_APPDATA", dir_.c_str(), 1);
  unsetenv("LS_ODBC_LIBRARY");
  RunStartup();
  std::filesystem::remove(words);
  EXPECT_EQ(ReservedWords(), (std::vector<std::string>{"SELECT", "FROM", "WHERE"}));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/Corvane/Repository"));
  const int n = odbc::ChosenDriver().number;
  // Either of the two driver numbers is accepted.
  EXPECT_TRUE(n == 4 || n == 8) << n;
  EXPECT_EQ(ServiceName(), ServiceNameFromFileName(platform::ExecutableFileName()));
}

}  // namespace
}  // namespace ls
