// The settings file: sections, comments, defaults, environment overrides and
// the messages for values that do not fit.
#include "support/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/error.h"

namespace ls::settings {
namespace {

class SettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("ls_settings_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    file_ = (dir_ / "lsserver.ini").string();
    ::setenv("LS_SETTINGS_FILE", file_.c_str(), 1);
    Reload();
  }
  void TearDown() override {
    ::unsetenv("LS_SETTINGS_FILE");
    ::unsetenv("LS_HTTP_MAX_CONNECTIONS");
    std::filesystem::remove_all(dir_);
    Reload();
  }
  void Write(const std::string& text) {
    std::ofstream(file_, std::ios::binary) << text;
    Reload();
  }
  std::filesystem::path dir_;
  std::string file_;
};

TEST_F(SettingsTest, MissingFileGivesDefaults) {
  EXPECT_FALSE(Get("http", "max_connections"));
  EXPECT_EQ(GetInt("http", "max_connections", 64, 1, 1000), 64);
  EXPECT_EQ(GetString("tls", "certificate", "none"), "none");
  EXPECT_TRUE(GetBool("x", "y", true));
}

TEST_F(SettingsTest, SectionsKeysAndCommentsAreRead) {
  Write("; comment\n# another\n[HTTP]\n Max_Connections = 12 \r\n\n[tls]\ncertificate=/a b.pem\n");
  EXPECT_EQ(GetInt("http", "max_connections", 64, 1, 1000), 12);
  EXPECT_EQ(GetString("TLS", "Certificate", ""), "/a b.pem");
  EXPECT_FALSE(Get("tls", "max_connections"));  // keys belong to their section
}

TEST_F(SettingsTest, EnvironmentOverridesTheFile) {
  Write("[http]\nmax_connections = 12\n");
  ::setenv("LS_HTTP_MAX_CONNECTIONS", "7", 1);
  EXPECT_EQ(GetInt("http", "max_connections", 64, 1, 1000), 7);
}

TEST_F(SettingsTest, BadValuesNameFileKeyAndExpectation) {
  struct Case {
    const char* value;
    const char* expected;
  };
  for (Case c : {Case{"x", "a whole number from 1 to 1000"}, Case{"0", "a whole number from 1 to 1000"},
                 Case{"12 ", ""}, Case{"", "a whole number"}}) {
    Write(std::string("[http]\nmax_connections=") + c.value + "\n");
    if (std::string(c.value) == "12 ") {  // trailing blanks are trimmed: fine
      EXPECT_EQ(GetInt("http", "max_connections", 64, 1, 1000), 12);
      continue;
    }
    try {
      GetInt("http", "max_connections", 64, 1, 1000);
      ADD_FAILURE() << "accepted " << c.value;
    } catch (const Error& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(file_), std::string::npos) << message;
      EXPECT_NE(message.find("[http] max_connections"), std::string::npos) << message;
      EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    }
  }
  Write("[x]\ny = maybe\n");
  EXPECT_THROW(GetBool("x", "y", false), Error);
}

TEST_F(SettingsTest, MalformedLineFailsWithItsNumber) {
  Write("[http]\nthis is not a setting\n");
  try {
    Get("http", "a");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace ls::settings
