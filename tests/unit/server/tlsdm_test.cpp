// The module's shared operations: the port file, whole-file reads and the
// path marker.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "server/tlsdm.h"

namespace ls::server {
namespace {
namespace fs = std::filesystem;

// Creates a unique folder under /tmp on construction and removes it with all its contents on
// destruction. Write creates any missing parent folders and writes the bytes in binary mode, so no
// line ending is translated.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/lstlsdmXXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void Write(const std::string& rel, const std::string& bytes) const {
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel, std::ios::binary) << bytes;
  }

 private:
  fs::path path_;
};

// One parameter row. A port of 0 marks a case that must throw; a message of "range" selects the
// out-of-range wording, and anything else selects the integer-value wording.
struct PortCase {
  const char* name;
  std::string content;
  int port;              // 0: fails
  std::string message;   // the failure's message
};

class GetPortTest : public testing::TestWithParam<PortCase> {};

// Writes the content as Settings/port.ini under a fresh root and reads it through GetPort. The
// cases show that the whole text is parsed: leading blanks pass, but a trailing blank or line
// break is rejected. The $, 0x and X prefixes read the rest as hexadecimal, so 1F91 gives 8081.
TEST_P(GetPortTest, ParsesTheWholeFile) {
  const auto& c = GetParam();
  TempDir dir;
  dir.Write("Settings/port.ini", c.content);
  TLSDM module(TLSDM::Offline{}, dir.path().string());
  if (c.port != 0) {
    EXPECT_EQ(module.GetPort(), c.port);
    return;
  }
  try {
    module.GetPort();
    FAIL() << "accepted";
  } catch (const std::exception& e) {
    // The expected message quotes the content exactly. Zero expects "'0' is not a valid port
    // number (1 to 65535)" and Letters expects "'port' is not a valid integer value".
    const std::string kind = c.message == "range" ? "port number (1 to 65535)" : "integer value";
    EXPECT_EQ(e.what(), "'" + c.content + "' is not a valid " + kind);
  }
}

// The case name becomes the test's name suffix, so every name must be unique and a valid
// identifier.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetPortTest,
    testing::Values(PortCase{"Plain", "8081", 8081, ""},
                    PortCase{"LeadingBlanks", "  8081", 8081, ""},
                    PortCase{"Dollar", "$1F91", 8081, ""},
                    PortCase{"ZeroX", "0x1f91", 8081, ""},
                    PortCase{"X", "X1F91", 8081, ""},
                    PortCase{"Plus", "+8081", 8081, ""},
                    PortCase{"Highest", "65535", 65535, ""},
                    PortCase{"TrailingLineBreak", "8081\n", 0, ""},
                    PortCase{"TrailingBlank", "8081 ", 0, ""},
                    PortCase{"Empty", "", 0, ""},
                    PortCase{"Letters", "port", 0, ""},
                    PortCase{"Zero", "0", 0, "range"},
                    PortCase{"Negative", "-8081", 0, "range"},
                    PortCase{"TooHigh", "65536", 0, "range"}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing port file is reported with its full path and the system's reason.
TEST(GetPortTest, MissingFileGivesCannotOpen) {
  TempDir dir;
  TLSDM module(TLSDM::Offline{}, dir.path().string());
  const std::string file = dir.path().string() + "/Settings/port.ini";
  try {
    module.GetPort();
    FAIL() << "accepted";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + file + "\". No such file or directory");
  }
}

TEST(ReadWholeFileTest, ReturnsTheBytesUnchanged) {
  TempDir dir;
  // The explicit length of 10 takes the bytes through the embedded NUL: the BOM, "line", CR LF and
  // the NUL itself. Built from the literal alone, the string would stop at the NUL.
  const std::string bytes("\xEF\xBB\xBFline\r\n\0\xFF", 10);
  dir.Write("a.bin", bytes);
  dir.Write("empty", "");
  EXPECT_EQ(ReadWholeFile((dir.path() / "a.bin").string()), bytes);  // BOM kept
  EXPECT_EQ(ReadWholeFile((dir.path() / "empty").string()), "");
  // A 300000-byte file checks that a large file also comes back whole.
  const std::string large(300000, 'z');
  dir.Write("large", large);
  EXPECT_EQ(ReadWholeFile((dir.path() / "large").string()), large);
  // Passing a folder must throw rather than return an empty string.
  EXPECT_THROW(ReadWholeFile(dir.path().string()), std::exception);  // a folder
}

TEST(ExpandPathMacrosTest, ReplacesOnlyTheExactMarker) {
  // setenv with overwrite 1 sets the variable for the rest of the process. The value's trailing
  // slash is not doubled: "<CommonDocumentsDir>/x" gives "/srv/docs/x". Every occurrence is
  // replaced, while a differently cased marker or another marker is left as written.
  setenv("LS_COMMON_DOCUMENTS", "/srv/docs/", 1);
  EXPECT_EQ(ExpandPathMacros("<CommonDocumentsDir>/Kestrix/LS.db"), "/srv/docs/Kestrix/LS.db");
  EXPECT_EQ(ExpandPathMacros("<CommonDocumentsDir>|<CommonDocumentsDir>"), "/srv/docs|/srv/docs");
  EXPECT_EQ(ExpandPathMacros("<commondocumentsdir>/x"), "<commondocumentsdir>/x");
  EXPECT_EQ(ExpandPathMacros("<CommonAppDataDir>/x"), "<CommonAppDataDir>/x");
  EXPECT_EQ(ExpandPathMacros("plain"), "plain");
}

// A module is built over the settings it is handed, not over the file or
// the environment: what its services and handlers see comes from the struct.
TEST(TLSDMSettingsTest, TheServicesWorkFromTheSnapshotHandedToTheModule) {
  TempDir dir;
  settings::Snapshot s;
  s.session.idleSeconds = 120;
  s.session.concurrent = true;
  s.signin.freeFailures = 2;
  s.licensing.newComputersPerMinute = 0;
  s.console.pagingThreshold = 7;
  // The empty third argument passes no route maker. The snapshot's values reach Services()
  // unchanged: 120 seconds idle, concurrent sessions, 2 free failures, 0 new computers per minute
  // and a paging threshold of 7.
  TLSDM module(TLSDM::Offline{}, dir.path().string(), {}, s);
  const RequestServices services = module.Services();
  EXPECT_EQ(services.Guards.sessionIdle, std::chrono::seconds(120));
  EXPECT_TRUE(services.Guards.sessionConcurrent);
  EXPECT_EQ(services.Guards.signInFreeFailures, 2);
  EXPECT_EQ(services.Guards.newComputersPerMinute, 0);
  EXPECT_EQ(services.Settings.console.pagingThreshold, 7);
  // Without one, every key has its documented default.
  TLSDM plain(TLSDM::Offline{}, dir.path().string());
  EXPECT_EQ(plain.Services().Guards.sessionIdle, std::chrono::hours(8));
  EXPECT_FALSE(plain.Services().Guards.sessionConcurrent);
  EXPECT_EQ(plain.Services().Settings.console.pagingThreshold, 2000);
}

}  // namespace
}  // namespace ls::server
