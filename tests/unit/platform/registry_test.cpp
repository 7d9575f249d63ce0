// The registry file: typed values, letter case, foreign lines, concurrent writers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/registry.h"
#include "temp_root.h"

namespace ls::platform {
namespace {

// Key path with backslash separators and mixed letter case; the tests also read it in lower case,
// so key lookups must ignore case.
constexpr const char* kKey = "\\SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\LS32";

class RegistryTest : public testing_support::TempRootTest {
 protected:
  // Returns the registry file's whole text, so tests can check the exact layout the writer
  // produces.
  std::string FileText() {
    std::ifstream in(RegistryFilePath());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(RegistryTest, ValuesRoundTripWithTheirTypesAndAnyLetterCase) {
  // Holds backslashes, a newline, a carriage return, an '=' and a trailing blank, all of which
  // must survive the line-based text format.
  const std::string awkward = "C:\\a\\b\nsecond=line\r\\n end ";
  // The last argument true lets the write create the key; with false a missing key makes the write
  // fail (see MissingKeyIsCreatedOnlyWhenAsked).
  ASSERT_TRUE(RegistryWriteValues(
      kKey, {{"EventMessageFile", RegistryValue::String(awkward)},
             {"TypesSupported", RegistryValue::Dword(7)}},
      true));
  // A bracketed key line, then name=type:value lines; backslash, newline and carriage return are
  // written as escapes, so the value stays on one line, and the trailing blank is kept.
  EXPECT_EQ(FileText(), std::string("[") + kKey +
                            "]\nEventMessageFile=sz:C:\\\\a\\\\b\\nsecond=line\\r\\\\n end \n"
                            "TypesSupported=dword:7\n");
  EXPECT_EQ(RegistryReadValue(kKey, "eventmessagefile"), RegistryValue::String(awkward));
  std::string lower = kKey;
  // Lowercases the whole key path, so the read must match the key without regard to case.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(RegistryReadValue(lower, "TYPESSUPPORTED"), RegistryValue::Dword(7));

  // Same name in other letter case: replaced, not added.
  ASSERT_TRUE(RegistryWriteValues(lower, {{"typessupported", RegistryValue::Dword(4294967295u)}},
                                  false));
  EXPECT_EQ(RegistryReadValue(kKey, "TypesSupported"), RegistryValue::Dword(4294967295u));
  // The replaced value keeps the spelling it was first stored with, so the lowercase name never
  // reaches the file.
  EXPECT_EQ(FileText().find("typessupported"), std::string::npos);
}

TEST_F(RegistryTest, MissingKeyIsCreatedOnlyWhenAsked) {
  // With create false, a write to a missing key fails and leaves no key behind.
  EXPECT_FALSE(RegistryWriteValues(kKey, {{"Description", RegistryValue::String("d")}}, false));
  EXPECT_FALSE(RegistryKeyExists(kKey));
  EXPECT_TRUE(RegistryCreateKey(kKey));
  EXPECT_TRUE(RegistryKeyExists(kKey));
  EXPECT_TRUE(RegistryWriteValues(kKey, {{"Description", RegistryValue::String("d")}}, false));
  EXPECT_EQ(RegistryReadValue(kKey, "Description"), RegistryValue::String("d"));
}

TEST_F(RegistryTest, DeleteRemovesOneKeyAndKeepsForeignLines) {
  // The file is seeded by hand here, so its directory has to exist first.
  std::filesystem::create_directories(std::filesystem::path(RegistryFilePath()).parent_path());
  {
    std::ofstream out(RegistryFilePath());
    // A comment line, a line with no type and a key not written by these tests must all survive
    // rewriting.
    out << "; kept comment\n[\\Other]\nodd line without a type\nName=sz:v\n";
  }
  ASSERT_TRUE(RegistryWriteValues(kKey, {{"A", RegistryValue::Dword(1)}}, true));
  ASSERT_TRUE(RegistryWriteValues("\\Other", {{"B", RegistryValue::Dword(2)}}, false));
  EXPECT_TRUE(RegistryDeleteKey(kKey));
  // The key is already gone, so a second delete reports false.
  EXPECT_FALSE(RegistryDeleteKey(kKey));
  // Everything outside kKey's section stays in its order, and B joins the end of the \Other
  // section.
  EXPECT_EQ(FileText(),
            "; kept comment\n\n[\\Other]\nodd line without a type\nName=sz:v\nB=dword:2\n");
}

TEST_F(RegistryTest, NamesThatCannotBeStoredAreRefused) {
  // A ']' and a line break in a key name would let it start a section of its own, so such names
  // are refused.
  EXPECT_FALSE(RegistryCreateKey("\\Services\\A]\n[\\Injected"));
  EXPECT_FALSE(RegistryCreateKey("\\Services\\A\nB"));
  // An '=' would split the name=value line in the wrong place; an empty name is refused too.
  EXPECT_FALSE(RegistryWriteValues(kKey, {{"A=B", RegistryValue::Dword(1)}}, true));
  EXPECT_FALSE(RegistryWriteValues(kKey, {{"", RegistryValue::Dword(1)}}, true));
  EXPECT_FALSE(RegistryKeyExists(kKey));
  // Refused writes create no file at all, even with create set.
  EXPECT_FALSE(std::filesystem::exists(RegistryFilePath()));
}

TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  // Separate processes rather than threads, so the locking has to work across processes; 6 writers
  // with 25 names each, and a single lost update would drop a name.
  constexpr int kWriters = 6, kValues = 25;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kValues; ++i)
        ok &= RegistryWriteValues(kKey, {{"W" + std::to_string(w) + "_" + std::to_string(i),
                                          RegistryValue::Dword(static_cast<uint32_t>(i))}},
                                  true);
      // _exit keeps the child from running the parent's test teardown; the exit code tells whether
      // every write succeeded.
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // All 150 names must be present, each with its own value.
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kValues; ++i)
      EXPECT_EQ(RegistryReadValue(kKey, "W" + std::to_string(w) + "_" + std::to_string(i)),
                RegistryValue::Dword(static_cast<uint32_t>(i)));
}

}  // namespace
}  // namespace ls::platform
