// The ODBC binding over the real unixODBC driver manager, and the driver choice.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/odbc.h"

namespace ls::odbc {
namespace {

// The four drivers ChooseDriver can return, each with a library name, a connection string prefix,
// a provider and a number (8 for the named drivers, 4 for the fallback).
const SqlServerDriver kDriver17{u"MSODBCSQL17.dll", "DRIVER={ODBC Driver 17 for SQL Server}",
                                "Provider=SQLNCLI11.1", 8};
const SqlServerDriver kDriver13{u"MSODBCSQL13.dll", "DRIVER={ODBC Driver 13 for SQL Server}",
                                "Provider=SQLNCLI11.1", 8};
const SqlServerDriver kNative10{u"Sqlncli10.dll", "DRIVER={SQL Server Native Client 10.0}",
                                "Provider=SQLNCLI10.1", 8};
// Returned when no listed description matches a known driver.
const SqlServerDriver kFallback{u"ODBCBCP.DLL", "DRIVER={SQL Server}", "Provider=SQLOLEDB.1", 4};

// descriptions are driver names as the driver manager lists them; expected is the whole struct,
// compared with ==.
struct ChoiceCase {
  const char* name;
  std::vector<std::string> descriptions;
  SqlServerDriver expected;
};

class ChooseDriverTest : public testing::TestWithParam<ChoiceCase> {};

// With several known drivers listed, the newest wins whatever their order; letter case is ignored,
// but any extra character, such as the trailing blank in NearMissIsNoMatch, makes a name unknown.
TEST_P(ChooseDriverTest, NewestKnownDriverWins) {
  EXPECT_EQ(ChooseDriver(GetParam().descriptions), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseDriverTest,
    testing::Values(
        ChoiceCase{"None", {}, kFallback},
        ChoiceCase{"OnlyOthers", {"PostgreSQL Unicode", "SQLite3", "SQL Server"}, kFallback},
        ChoiceCase{"Both13And17", {"ODBC Driver 13 for SQL Server", "ODBC Driver 17 for SQL Server"},
                   kDriver17},
        ChoiceCase{"OtherLetterCase", {"odbc DRIVER 17 for sql server"}, kDriver17},
        ChoiceCase{"Only13", {"SQLite3", "ODBC Driver 13 for SQL Server"}, kDriver13},
        ChoiceCase{"NativeClient10", {"SQL Native Client", "SQL Server Native Client 10.0"},
                   kNative10},
        ChoiceCase{"NearMissIsNoMatch", {"ODBC Driver 17 for SQL Server "}, kFallback}),
    [](const auto& info) { return std::string(info.param.name); });

// unixODBC reads ODBCSYSINI once per process, so every listing runs in a
// child process of its own with the test's odbcinst.ini.
std::vector<std::string> ListInChild(const std::string& iniText, bool writeIni, bool& ok,
                                     SqlServerDriver& chosen) {
  // A new directory per listing, so each child reads only its own odbcinst.ini and writes its own
  // result file.
  char tmpl[] = "/tmp/ls-odbc-unit-XXXXXX";
  EXPECT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // With writeIni false the directory stays empty, which is the NoIniFile case.
  if (writeIni) std::ofstream(dir + "/odbcinst.ini") << iniText;
  const std::string out = dir + "/result";
  pid_t pid = fork();
  if (pid == 0) {
    // The child sets ODBCSYSINI before binding the driver manager, so the listing reads this
    // directory's ini.
    setenv("ODBCSYSINI", dir.c_str(), 1);
    unsetenv("ODBCINSTINI");
    Binding b;
    std::vector<std::string> list;
    std::string failure;
    int code = 0;
    try {
      // A binding failure ends the child with code 4 before any result file exists, so the parent
      // then reads an empty list.
      BindLibrary("libodbc.so.2", b);
      // Code 3 means ListDrivers returned false; the list and the choice are still written below.
      code = ListDrivers(b, list, failure) ? 0 : 3;
    } catch (...) {
      _exit(4);
    }
    std::ofstream f(out);
    SqlServerDriver d = ChooseDriver(list);
    // The file holds the chosen prefix, then its number, then one description per line.
    f << d.connectionPrefix << "\n" << d.number << "\n";
    for (const auto& s : list) f << s << "\n";
    f.close();
    // _exit ends the forked copy of the test runner without running its exit handlers or flushing
    // its inherited buffers again.
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // ok only for a normal exit with code 0, that is, binding worked and ListDrivers returned true.
  ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::ifstream f(out);
  std::string prefix, number, line;
  std::getline(f, prefix);
  std::getline(f, number);
  std::vector<std::string> list;
  while (std::getline(f, line)) list.push_back(line);
  // The parent makes the choice again from the list it read and checks that the child's prefix and
  // number match it.
  chosen = ChooseDriver(list);
  EXPECT_EQ(prefix, chosen.connectionPrefix);
  EXPECT_EQ(number, std::to_string(chosen.number));
  std::filesystem::remove_all(dir);
  return list;
}

// The sections name drivers at paths that do not exist; the listing still returns their names, in
// file order and with their letter case unchanged.
TEST(OdbcListing, DriversOfTheSystemIniThroughSQLDriversW) {
  struct Case {
    const char* name;
    bool writeIni;
    std::string ini;
    std::vector<std::string> listed;
    SqlServerDriver chosen;
  };
  const std::vector<Case> cases = {
      {"13And17InOtherCase", true,
       "[ODBC Driver 13 for SQL Server]\nDriver=/nonexistent/libmsodbcsql-13.so\n\n"
       "[odbc driver 17 FOR SQL SERVER]\nDriver=/nonexistent/libmsodbcsql-17.so\n\n"
       "[PostgreSQL Unicode]\nDriver=/nonexistent/psqlodbcw.so\n",
       {"ODBC Driver 13 for SQL Server", "odbc driver 17 FOR SQL SERVER", "PostgreSQL Unicode"},
       kDriver17},
      {"Only13", true, "[ODBC Driver 13 for SQL Server]\nDriver=/nonexistent/lib13.so\n",
       {"ODBC Driver 13 for SQL Server"}, kDriver13},
      {"NoDriverSection", true, "", {}, kFallback},
      {"NoIniFile", false, "", {}, kFallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool ok = false;
    SqlServerDriver chosen;
    EXPECT_EQ(ListInChild(c.ini, c.writeIni, ok, chosen), c.listed);
    EXPECT_EQ(chosen, c.chosen);
    // An empty list is SQL_NO_DATA on the first fetch: a failed listing, passed over.
    EXPECT_EQ(ok, !c.listed.empty());
  }
}

// Each of the 35 entry points must be bound; streaming the name from kEntryPoints shows which one
// is missing.
TEST(OdbcBinding, TheDriverManagerBindsAllEntryPoints) {
  Binding b;
  BindLibrary("libodbc.so.2", b);
  ASSERT_NE(b.library, nullptr);
  for (int i = 0; i < 35; ++i) EXPECT_NE(b.entry[i], nullptr) << kEntryPoints[i];
}

// For a library that cannot be opened, the error text is the loader's own message, unchanged.
TEST(OdbcBinding, MissingLibraryOrEntryPointGivesTheSystemsText) {
  Binding b;
  try {
    BindLibrary("libdoesnotexist.so", b);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 "libdoesnotexist.so: cannot open shared object file: No such file or directory");
  }
  // libc opens but has none of the ODBC functions, so binding stops at the first entry point,
  // SQLAllocHandle.
  try {
    BindLibrary("libc.so.6", b);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    const std::string m = e.what();
    // rfind at position 0 checks a prefix: a fixed first line ending in CR, then the loader's
    // text.
    EXPECT_EQ(m.rfind("Error Getting adress for SQLAllocHandle\r", 0), 0u) << m;
    EXPECT_NE(m.find("undefined symbol: SQLAllocHandle"), std::string::npos) << m;
  }
  // A failed binding leaves nothing half bound behind.
  EXPECT_EQ(b.library, nullptr);
}

// The variable replaces the default name; it is unset at the end so later tests see the default.
TEST(OdbcBinding, LibraryNameIsASetting) {
  unsetenv("LS_ODBC_LIBRARY");
  EXPECT_EQ(LibraryName(), "libodbc.so.2");
  setenv("LS_ODBC_LIBRARY", "libother.so.1", 1);
  EXPECT_EQ(LibraryName(), "libother.so.1");
  unsetenv("LS_ODBC_LIBRARY");
}

}  // namespace
}  // namespace ls::odbc
