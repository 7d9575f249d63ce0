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
    // Each test process gets its own folder, named after its process id, so runs in parallel
    // processes do not share one settings file.
    dir_ = std::filesystem::temp_directory_path() /
           ("ls_settings_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    file_ = (dir_ / "lsserver.ini").string();
    ::setenv("LS_SETTINGS_FILE", file_.c_str(), 1);
    // The file does not exist yet, so a test that never calls Write sees only defaults, as
    // MissingFileGivesDefaults expects.
    Reload();
  }
  void TearDown() override {
    ::unsetenv("LS_SETTINGS_FILE");
    ::unsetenv("LS_HTTP_MAX_CONNECTIONS");
    ::unsetenv("LS_SESSION_IDLE_SECONDS");
    std::filesystem::remove_all(dir_);
    // Reloading after the variables and folder are gone keeps this fixture's values from reaching
    // tests that run later.
    Reload();
  }
  void Write(const std::string& text) {
    // Binary mode writes the "\r\n" in the test text unchanged, and the temporary stream closes at
    // the end of this statement, so the file is complete before Reload.
    std::ofstream(file_, std::ios::binary) << text;
    Reload();
  }
  std::filesystem::path dir_;
  std::string file_;
};

// With no file every lookup falls back: Get yields nothing, GetInt returns its default of 64, and
// GetString and GetBool return theirs.
TEST_F(SettingsTest, MissingFileGivesDefaults) {
  EXPECT_FALSE(Get("http", "max_connections"));
  EXPECT_EQ(GetInt("http", "max_connections", 64, 1, 1000), 64);
  EXPECT_EQ(GetString("tls", "certificate", "none"), "none");
  EXPECT_TRUE(GetBool("x", "y", true));
}

TEST_F(SettingsTest, SectionsKeysAndCommentsAreRead) {
  // This text covers ';' and '#' comment lines, a section and key in mixed case, blanks around the
  // key and the value, a "\r\n" ending, an empty line, and a value that contains a blank.
  Write("; comment\n# another\n[HTTP]\n Max_Connections = 12 \r\n\n[tls]\ncertificate=/a b.pem\n");
  EXPECT_EQ(GetInt("http", "max_connections", 64, 1, 1000), 12);
  EXPECT_EQ(GetString("TLS", "Certificate", ""), "/a b.pem");
  EXPECT_FALSE(Get("tls", "max_connections"));  // keys belong to their section
}

// The variable is named LS_, then the section, then the key, all upper case; its 7 wins over the
// file's 12.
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
  // "x" is not a number and "0" is below the minimum of 1, so both must name the range. "12 " must
  // be accepted. An empty value only has to say "a whole number".
  for (Case c : {Case{"x", "a whole number from 1 to 1000"}, Case{"0", "a whole number from 1 to 1000"},
                 Case{"12 ", ""}, Case{"", "a whole number"}}) {
    Write(std::string("[http]\nmax_connections=") + c.value + "\n");
    if (std::string(c.value) == "12 ") {  // trailing blanks are trimmed: fine
      EXPECT_EQ(GetInt("http", "max_connections", 64, 1, 1000), 12);
      continue;
    }
    try {
      GetInt("http", "max_connections", 64, 1, 1000);
      // This is reached only when GetInt returned instead of throwing.
      ADD_FAILURE() << "accepted " << c.value;
    } catch (const Error& e) {
      const std::string message = e.what();
      // The message must point to the file, the section and key, and what was expected.
      EXPECT_NE(message.find(file_), std::string::npos) << message;
      EXPECT_NE(message.find("[http] max_connections"), std::string::npos) << message;
      EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    }
  }
  Write("[x]\ny = maybe\n");
  // GetBool rejects a word it does not know even though a default was given.
  EXPECT_THROW(GetBool("x", "y", false), Error);
}

TEST_F(SettingsTest, MalformedLineFailsWithItsNumber) {
  Write("[http]\nthis is not a setting\n");
  try {
    // The key asked for is absent, yet the lookup still throws, because the bad line fails the
    // whole file.
    Get("http", "a");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
  }
}

// The snapshot: each key lands in its section's field, trimmed where the
// section says so, the environment still overrides the file, and what is
// absent keeps the struct's default (the documented one).
TEST_F(SettingsTest, SnapshotTakesEveryKeyIntoItsSection) {
  // Values here cover several rules: a trailing blank to trim, zeros where a field allows them, a
  // list kept as raw text, and a postgres value whose own '=' signs stay in the value.
  Write("[http]\nlisten_address = 127.0.0.1 \nmax_connections_per_address = 0\n"
        "[https]\nport = 8443\nhost_names = a.example, b.example\n"
        "[licence]\ngroup_size = 7\n[licensing]\nnew_computers_per_minute = 0\n"
        "[database]\npostgres = host=db1 dbname=ls\n"
        "[session]\nidle_seconds = 60\nconcurrent = yes\n"
        "[signin]\ndevice_cookie_days = 0\n[console]\npaging_threshold = 0\n"
        "[ldap]\nurl = ldaps://dc1 \nrecheck = 0\n"
        "[alerts]\nsmtp_url = smtp://127.0.0.1:25\nmail_to = a@x, b@x\nqueue_size = 5\n");
  ::setenv("LS_SESSION_IDLE_SECONDS", "90", 1);
  // LS_SESSION_IDLE_SECONDS=90 is read here, so idleSeconds is 90, not the file's 60.
  const Snapshot s = Read();
  // A default-built Snapshot holds each field's default, to compare against the keys the file
  // leaves out.
  const Snapshot defaults;
  EXPECT_EQ(s.http.listenAddress, "127.0.0.1");
  EXPECT_EQ(s.http.maxConnectionsPerAddress, 0);
  EXPECT_EQ(s.https.port, 8443);
  EXPECT_EQ(s.https.hostNames, "a.example, b.example");
  EXPECT_EQ(s.https.certificate, defaults.https.certificate);
  EXPECT_EQ(s.https.hstsMaxAge, defaults.https.hstsMaxAge);
  EXPECT_EQ(s.metrics.tokenFile, defaults.metrics.tokenFile);
  EXPECT_EQ(s.licence.groupSize, 7);
  EXPECT_EQ(s.licence.groupWaitUs, defaults.licence.groupWaitUs);
  EXPECT_EQ(s.licensing.newComputersPerMinute, 0);
  EXPECT_EQ(s.licensing.denialsKeepDays, defaults.licensing.denialsKeepDays);
  EXPECT_EQ(s.database.postgres, "host=db1 dbname=ls");
  EXPECT_EQ(s.session.idleSeconds, 90);
  // "yes" is read as true.
  EXPECT_TRUE(s.session.concurrent);
  EXPECT_EQ(s.session.maxSessions, defaults.session.maxSessions);
  EXPECT_EQ(s.signin.deviceCookieDays, 0);
  EXPECT_EQ(s.signin.freeFailures, defaults.signin.freeFailures);
  EXPECT_EQ(s.console.pagingThreshold, 0);
  EXPECT_EQ(s.ldap.url, "ldaps://dc1");
  EXPECT_EQ(s.ldap.recheckSeconds, 0);
  EXPECT_EQ(s.ldap.timeoutSeconds, defaults.ldap.timeoutSeconds);
  // An empty invalid means every [ldap] value fitted.
  EXPECT_EQ(s.ldap.invalid, "");
  EXPECT_EQ(s.alerts.smtpUrl, "smtp://127.0.0.1:25");
  EXPECT_EQ(s.alerts.mailTo, "a@x, b@x");
  EXPECT_EQ(s.alerts.smtpStartTls, std::nullopt);  // the host decides
  EXPECT_EQ(s.alerts.queueSize, 5);
}

// A value that does not fit stops the start-up naming its key, except in
// [ldap]: that only turns directory sign-in off, so the rest still starts.
TEST_F(SettingsTest, SnapshotRefusesBadValuesButKeepsLdapsForTheDirectory) {
  // Each text holds one bad value: idle_seconds below its minimum, a non-number, a word that is
  // not a boolean, and a port out of range.
  for (const char* text : {"[session]\nidle_seconds = 0\n", "[console]\npaging_threshold = x\n",
                           "[alerts]\nsmtp_starttls = maybe\n", "[https]\nport = 70000\n"}) {
    Write(text);
    EXPECT_THROW(Read(), Error) << text;
  }
  // timeout = 0 does not fit, yet Read returns; the message goes into ldap.invalid and names the
  // key and the file.
  Write("[ldap]\nurl = ldaps://dc1\ntimeout = 0\n");
  const Snapshot s = Read();
  EXPECT_NE(s.ldap.invalid.find("[ldap] timeout"), std::string::npos) << s.ldap.invalid;
  EXPECT_NE(s.ldap.invalid.find(file_), std::string::npos) << s.ldap.invalid;
}

}  // namespace
}  // namespace ls::settings
