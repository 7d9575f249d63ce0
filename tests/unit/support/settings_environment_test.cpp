// The settings that come from the environment alone (LS_HTTP_TIMEOUT,
// LS_ODBC_LIBRARY, LS_SETTINGS_FILE), what a value that does not fit does,
// and that a settings file cannot set them; the start-up over a disk whose
// reads fail.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/metrics.h"
#include "platform/platform.h"
#include "platform/syscalls.h"
#include "support/odbc.h"
#include "support/settings.h"
#include "support/startup.h"

namespace ls {
namespace {

// The one environment variable a case sets, unset again afterwards.
class ScopedEnv {
 public:
  // A null value unsets the variable, so a case can test the absent state; the destructor unsets
  // it whatever it held before.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() { ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept; each caller passes a string literal, which outlives the object.
  const char* name_;
};

// seconds is what HttpTimeoutSeconds should return, nullopt where the value is unset or refused.
struct TimeoutCase {
  const char* name;
  const char* value;  // nullptr: not set
  std::optional<int> seconds;
};

class HttpTimeoutTest : public testing::TestWithParam<TimeoutCase> {};

// Accepted are whole numbers from 1 to 3600, with leading blanks allowed and a "$" prefix read as
// hex ("$10" is 16); a sign, trailing text or out-of-range number gives nullopt.
TEST_P(HttpTimeoutTest, OnlyAWholeNumberFrom1To3600Counts) {
  ScopedEnv env("LS_HTTP_TIMEOUT", GetParam().value);
  EXPECT_EQ(settings::HttpTimeoutSeconds(), GetParam().seconds);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpTimeoutTest,
    testing::Values(TimeoutCase{"Unset", nullptr, std::nullopt},
                    TimeoutCase{"Empty", "", std::nullopt},
                    TimeoutCase{"Zero", "0", std::nullopt},
                    TimeoutCase{"One", "1", 1},
                    TimeoutCase{"Highest", "3600", 3600},
                    TimeoutCase{"TooHigh", "3601", std::nullopt},
                    TimeoutCase{"Negative", "-5", std::nullopt},
                    TimeoutCase{"Hex", "$10", 16},
                    TimeoutCase{"LeadingBlanks", "  7", 7},
                    TimeoutCase{"TrailingText", "7s", std::nullopt},
                    TimeoutCase{"NotANumber", "soon", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Unset and empty both give nullopt and leave LibraryName at the platform's driver manager name;
// each ScopedEnv unsets its variable on leaving its braces.
TEST(OdbcLibraryTest, TheEnvironmentNamesAnotherUnlessEmpty) {
  {
    ScopedEnv env("LS_ODBC_LIBRARY", nullptr);
    EXPECT_EQ(settings::OdbcLibrary(), std::nullopt);
    EXPECT_EQ(odbc::LibraryName(), platform::OdbcDriverManagerName());
  }
  {
    ScopedEnv env("LS_ODBC_LIBRARY", "");
    EXPECT_EQ(settings::OdbcLibrary(), std::nullopt);
    EXPECT_EQ(odbc::LibraryName(), platform::OdbcDriverManagerName());
  }
  ScopedEnv env("LS_ODBC_LIBRARY", "libother.so.1");
  EXPECT_EQ(settings::OdbcLibrary(), "libother.so.1");
  EXPECT_EQ(odbc::LibraryName(), "libother.so.1");
}

class SettingsFileTest : public testing::Test {
 protected:
  // Each test points LS_SETTINGS_FILE at a not yet existing file in its own new directory, and
  // reloads so no earlier file's values stay in effect.
  void SetUp() override {
    char tmpl[] = "/tmp/ls-support-unit-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/lsserver.ini";
    ::setenv("LS_SETTINGS_FILE", file_.c_str(), 1);
    settings::Reload();
  }
  // Reloading after the unset makes later tests read settings from the default file, not this one.
  void TearDown() override {
    ::unsetenv("LS_SETTINGS_FILE");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    settings::Reload();
  }
  std::string dir_, file_;
};

// The file holds keys of those very names, and the GetString check proves it was read, so the
// nullopt results show these two settings ignore it.
TEST_F(SettingsFileTest, TheFileCannotSetTheEnvironmentOnlySettings) {
  ScopedEnv timeout("LS_HTTP_TIMEOUT", nullptr);
  ScopedEnv library("LS_ODBC_LIBRARY", nullptr);
  std::ofstream(file_) << "[http]\ntimeout = 5\n[odbc]\nlibrary = libother.so.1\n";
  settings::Reload();
  EXPECT_EQ(settings::GetString("http", "timeout", ""), "5");  // the file is read
  EXPECT_EQ(settings::HttpTimeoutSeconds(), std::nullopt);
  EXPECT_EQ(settings::OdbcLibrary(), std::nullopt);
}

// No Reload happens between the two checks, so FilePath reads LS_SETTINGS_FILE each time it is
// called; empty falls back to Settings/lsserver.ini beside the executable.
TEST_F(SettingsFileTest, AnEmptyFileNameMeansTheOneBesideTheExecutable) {
  EXPECT_EQ(settings::FilePath(), file_);
  ScopedEnv env("LS_SETTINGS_FILE", "");
  EXPECT_EQ(settings::FilePath(), platform::ExecutableDir() + "/Settings/lsserver.ini");
}

// While every read fails with EIO, GetInt gives its default 100 though the file holds 9; once read
// is restored, a Reload gives 9 again.
TEST_F(SettingsFileTest, AFileThatCannotBeReadCountsAsNone) {
  std::ofstream(file_) << "[http]\nmax_connections = 9\n";
  settings::Reload();
  {
    // The guard swaps the read entry of the syscall table for the lambda until it leaves scope;
    // unary + turns the captureless lambda into a plain function pointer.
    platform::sys::ReplaceSyscall guard(platform::sys::Table().read,
                                        +[](int, void*, size_t) -> ssize_t {
                                          errno = EIO;
                                          return -1;
                                        });
    EXPECT_EQ(settings::GetInt("http", "max_connections", 100, 1, 100000), 100);
  }
  settings::Reload();
  EXPECT_EQ(settings::GetInt("http", "max_connections", 100, 1, 100000), 9);
}

// Start-up runs with a words file beside the executable but every read failing, data in an empty
// temporary directory and no ODBC override; it must finish and leave the reserved words empty.
TEST(StartupTest, TheReservedWordsStayEmptyWhenTheirFileCannotBeRead) {
  const std::string words = platform::ExecutableDir() + "/sql_reserved_words.txt";
  std::ofstream(words) << "SELECT\nFROM\n";
  char tmpl[] = "/tmp/ls-support-unit-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  ScopedEnv appData("LS_COMMON_APPDATA", tmpl);
  ScopedEnv library("LS_ODBC_LIBRARY", nullptr);
  {
    platform::sys::ReplaceSyscall guard(platform::sys::Table().read,
                                        +[](int, void*, size_t) -> ssize_t {
                                          errno = EIO;
                                          return -1;
                                        });
    RunStartup();
  }
  // Both files go before the ASSERT below can end the test.
  std::filesystem::remove(words);
  std::filesystem::remove_all(tmpl);
  EXPECT_TRUE(ReservedWords().empty());
  // The start-up gave /metrics the process's start.
  const std::string text = metrics::Render();
  const std::string name = "lsserver_process_start_time_seconds ";
  // Searching for a line break before the name matches only a line that starts with it, not one
  // that merely mentions it.
  const size_t at = text.find("\n" + name);
  ASSERT_NE(at, std::string::npos);
  // The value begins right after the name and its space; stod stops at the end of the number.
  const double start = std::stod(text.substr(at + 1 + name.size()));
  EXPECT_GT(start, 0);
  // The start must be positive and no later than the wall clock now plus one second.
  EXPECT_LE(start, static_cast<double>(platform::WallClockSeconds()) + 1);
}

}  // namespace
}  // namespace ls
