// What the platform's file functions report when the disk fails under them:
// a write that finds the disk full (ENOSPC), a file the account may not
// write (EACCES), an I/O error (EIO). The failing call is put in the system
// call table in the place of the real one, on a real file under a fresh
// LS_SYSTEM_ROOT.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/metrics.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/service_control.h"
#include "platform/syscalls.h"
#include "temp_root.h"

namespace ls::platform {
namespace {

// What the failing calls do: let `budget` bytes through (a write cut short
// by the disk filling up), then fail with `error`.
struct Fault {
  // Shared by every failing call and reset in each fixture's SetUp: the errno they report and how
  // many bytes writes may still pass.
  static inline int error = 0;
  static inline size_t budget = 0;
};

// With a budget, at most that many bytes go to the real write and the budget shrinks by them. With
// budget 10 and a 40-byte line, 10 bytes are written and 10 is returned; the next call fails. Once
// the budget is 0, every call fails.
ssize_t FailingWrite(int fd, const void* buffer, size_t size) {
  if (Fault::budget > 0) {
    const size_t take = std::min(size, Fault::budget);
    Fault::budget -= take;
    return sys::RealCalls().write(fd, buffer, take);
  }
  errno = Fault::error;
  return -1;
}
ssize_t FailingRead(int, void*, size_t) {
  errno = Fault::error;
  return -1;
}
int FailingFsync(int) {
  errno = Fault::error;
  return -1;
}
int FailingRename(const char*, const char*) {
  errno = Fault::error;
  return -1;
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Splits on '\n' and drops the empty piece after the last newline. "a\nb\n" gives {"a","b"}; text
// after the last newline fails an expectation and is left out.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  EXPECT_EQ(start, text.size()) << "a line is cut short: " << text.substr(start);
  return lines;
}

// The value of the one metrics line that starts with name.
std::string MetricValue(std::string_view name) {
  // The name is matched with a following space, so a longer metric sharing the prefix is not
  // taken. An absent metric gives "", on which std::stoull below throws.
  const std::string text = metrics::Render();
  for (const std::string& line : Lines(text))
    if (line.rfind(std::string(name) + " ", 0) == 0) return line.substr(name.size() + 1);
  return "";
}

struct ErrorCase {
  const char* name;
  int error;
};

class FileFaultTest : public testing_support::TempRootTest,
                      public testing::WithParamInterface<ErrorCase> {
 protected:
  // The budget starts at 0, so a replaced write fails from its first byte unless a test raises it.
  void SetUp() override {
    TempRootTest::SetUp();
    Fault::error = GetParam().error;
    Fault::budget = 0;
  }
  // The system's text for the case's errno, which the expected messages below end with.
  std::string Reason() const { return std::strerror(GetParam().error); }
  std::vector<std::string> Files(const std::string& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    // Sorted so the listing compares the same whatever order the directory gives.
    std::sort(names.begin(), names.end());
    return names;
  }

};

// The first lost entry writes 10 bytes before failing, yet the log must still hold one line
// afterwards. The next entry that goes in must first bring a Warning line counting the 2 lost
// entries and ending with the reason. A fourth entry must then come alone.
TEST_P(FileFaultTest, AnEventTheLogCannotTakeIsToldOfWithTheNextOne) {
  const std::string log = root_ + "/var/log/lsserver/Application.log";
  WriteEvent("faults", EventType::Information, 0, 1, "before");
  const std::string countBefore = MetricValue("lsserver_event_log_entries_not_written_total");
  {
    // Half the line goes in, then the disk fails: the half is taken back.
    Fault::budget = 10;
    // The block bounds the replacement; the writes after it expect the real call back.
    sys::ReplaceSyscall guard(sys::Table().write, &FailingWrite);
    WriteEvent("faults", EventType::Error, 2, 3, "lost one");
    WriteEvent("faults", EventType::Error, 2, 3, "lost two");
  }
  EXPECT_EQ(MetricValue("lsserver_event_log_entries_not_written_total"),
            std::to_string(std::stoull(countBefore) + 2));
  ASSERT_EQ(Lines(Slurp(log)).size(), 1u);

  WriteEvent("faults", EventType::Information, 0, 4, "after");
  const std::vector<std::string> lines = Lines(Slurp(log));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("\tbefore"), std::string::npos);
  EXPECT_NE(lines[1].find("\tfaults\tWarning\t0\t" + std::to_string(kUnwrittenEventsEvent) +
                          "\t2 entries could not be written between "),
            std::string::npos)
      << lines[1];
  EXPECT_TRUE(lines[1].ends_with("(" + Reason() + ")")) << lines[1];
  EXPECT_NE(lines[2].find("\tafter"), std::string::npos);
  // Told once: the next entry comes alone.
  WriteEvent("faults", EventType::Information, 0, 5, "later");
  EXPECT_EQ(Lines(Slurp(log)).size(), 4u);
}

// A failed write and a failed rename each must leave the registry file byte for byte as it was,
// with no scratch file left. RegistryDeleteKey is expected to fail under the failing rename as
// well.
TEST_P(FileFaultTest, ARegistryWriteThatFailsLeavesTheFileAsItWas) {
  ASSERT_TRUE(RegistryWriteValues("\\Key", {{"Name", RegistryValue::String("old")}}, true));
  const std::string before = Slurp(RegistryFilePath());
  {
    sys::ReplaceSyscall guard(sys::Table().write, &FailingWrite);
    EXPECT_FALSE(RegistryWriteValues("\\Key", {{"Name", RegistryValue::String("new")}}, true));
  }
  {
    sys::ReplaceSyscall guard(sys::Table().rename, &FailingRename);
    EXPECT_FALSE(RegistryWriteValues("\\Key", {{"Name", RegistryValue::Dword(7)}}, true));
    EXPECT_FALSE(RegistryDeleteKey("\\Key"));
  }
  EXPECT_EQ(Slurp(RegistryFilePath()), before);
  // No scratch file stays beside it.
  EXPECT_EQ(Files(root_ + "/etc/lsserver"),
            (std::vector<std::string>{"registry.ini", "registry.lock"}));
  EXPECT_EQ(RegistryReadValue("\\Key", "Name")->text, "old");
  // The disk back, the write goes in.
  EXPECT_TRUE(RegistryWriteValues("\\Key", {{"Name", RegistryValue::String("new")}}, true));
  EXPECT_EQ(RegistryReadValue("\\Key", "Name")->text, "new");
}

struct WriteFault {
  const char* name;
  bool failSync;  // else the write fails
  bool replace;   // an old file is there to be replaced
};

// Uses its own temporary directory rather than a system root. The budget of 3 lets a failing write
// leave a partly written file, which the test then expects to be gone.
class WriteFileFaultTest
    : public testing::TestWithParam<std::tuple<ErrorCase, WriteFault>> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ls-platform-unit-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Fault::error = std::get<0>(GetParam()).error;
    Fault::budget = 3;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
};

// A replaced file must keep its old bytes and be the only entry in the directory; a new file must
// not exist at all. The error must name the path and the reason.
TEST_P(WriteFileFaultTest, NamesTheFileAndTheReasonAndLeavesNoPartialFile) {
  const auto& [error, fault] = GetParam();
  const std::string path = dir_ + "/key.pem";
  if (fault.replace) WriteFile(path, "old bytes", true, false);
  try {
    // Optional guards let one case choose at run time which call fails. They are destroyed when
    // the try block ends, before the directory is listed.
    std::optional<sys::ReplaceSyscall<decltype(sys::Syscalls::write)>> write;
    std::optional<sys::ReplaceSyscall<decltype(sys::Syscalls::fsync)>> sync;
    if (fault.failSync) sync.emplace(sys::Table().fsync, &FailingFsync);
    else write.emplace(sys::Table().write, &FailingWrite);
    WriteFile(path, "the new bytes", true, fault.replace);
    ADD_FAILURE() << "no error raised";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot write \"" + path + "\": " + std::strerror(error.error));
  }
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir_))
    left.push_back(entry.path().filename().string());
  if (fault.replace) {
    EXPECT_EQ(left, std::vector<std::string>{"key.pem"});
    EXPECT_EQ(Slurp(path), "old bytes");
  } else {
    EXPECT_TRUE(left.empty());
  }
}

// Each of the three readers must report exactly the system's text. ReadCheckedFile returns false
// even though its check accepted the file.
TEST_P(FileFaultTest, AReadErrorIsReportedWithTheSystemsText) {
  const std::string path = root_ + "/file.txt";
  std::ofstream(path) << "content";
  ::chmod(path.c_str(), 0600);
  sys::ReplaceSyscall guard(sys::Table().read, &FailingRead);

  std::string bytes, failure;
  EXPECT_FALSE(ReadFileBytes(path, bytes, failure));
  EXPECT_EQ(failure, Reason());

  CheckedFile file;
  failure.clear();
  EXPECT_FALSE(ReadCheckedFile(
      path, [](const std::string&, const FileStamp&) { return true; }, file, failure));
  EXPECT_TRUE(file.accepted);
  EXPECT_EQ(failure, Reason());

  try {
    ReadPrivateFile(path);
    ADD_FAILURE() << "no error raised";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Refusing the secret file \"" + path + "\": " + Reason());
  }
}

// The write failure must come out as the bare reason, with neither a service nor a unit file left.
// With the real write back, the same definition creates the service.
TEST_P(FileFaultTest, AServiceWhoseUnitCannotBeWrittenIsNotCreated) {
  ServiceDefinition def;
  def.name = "faultsvc";
  def.displayName = "Fault test";
  def.binaryPath = "/usr/bin/true";
  {
    sys::ReplaceSyscall guard(sys::Table().write, &FailingWrite);
    try {
      CreateService(def, "");
      ADD_FAILURE() << "no error raised";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), Reason());
    }
  }
  EXPECT_FALSE(ServiceExists("faultsvc"));
  EXPECT_FALSE(PathExists(UnitFilePath("faultsvc")));
  // The disk back, it is.
  CreateService(def, "");
  EXPECT_TRUE(ServiceExists("faultsvc"));
}

// The three errno values shared by both suites.
const auto kErrors = testing::Values(ErrorCase{"DiskFull", ENOSPC},
                                     ErrorCase{"AccessDenied", EACCES},
                                     ErrorCase{"IoError", EIO});

std::string ErrorName(const testing::TestParamInfo<ErrorCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Errors, FileFaultTest, kErrors, ErrorName);

// Every error is combined with every fault, giving 12 tests named like "DiskFull_WriteNew".
INSTANTIATE_TEST_SUITE_P(
    Errors, WriteFileFaultTest,
    testing::Combine(kErrors, testing::Values(WriteFault{"WriteNew", false, false},
                                              WriteFault{"SyncNew", true, false},
                                              WriteFault{"WriteReplacing", false, true},
                                              WriteFault{"SyncReplacing", true, true})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace ls::platform
