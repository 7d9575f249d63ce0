// Files opened beneath a held folder: links are followed only while they
// stay inside, and a folder on the way swapped for a link cannot lead the
// open out of the folder. Each case runs through the kernel's openat2 and
// through the walk by names that stands in where the kernel lacks it.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.h"
#include "platform/syscalls.h"

namespace ls::platform {
namespace {
namespace fs = std::filesystem;

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

int NoOpenat2(int, const char*, int, unsigned long long) {
  errno = ENOSYS;
  return -1;
}

enum class Way { Kernel, ByNames };

// What reading relative gave: its bytes, "refused" (the way left the folder
// or the check said no) or "missing" (could not be opened).
struct BeneathCase {
  const char* name;
  const char* relative;
  const char* result;
};

class ReadBeneathTest : public testing::TestWithParam<std::tuple<Way, BeneathCase>> {
 protected:
  static void SetUpTestSuite() {
    root_ = new fs::path(fs::temp_directory_path() /
                         ("lsbeneath-" + std::to_string(std::chrono::steady_clock::now()
                                                            .time_since_epoch()
                                                            .count())));
    const fs::path html = *root_ / "html";
    WriteFile(html / "a.txt", "A");
    WriteFile(html / "sub" / "b.txt", "B");
    WriteFile(*root_ / "secret.txt", "SECRET");
    WriteFile(*root_ / "outside" / "s.txt", "SECRET");
    std::error_code noLinks;
    fs::create_symlink("sub/b.txt", html / "link-in", noLinks);
    if (noLinks) return;  // no links here: the suite skips
    fs::create_symlink("../a.txt", html / "sub" / "up");
    fs::create_directory_symlink("sub", html / "dirlink");
    fs::create_symlink("../secret.txt", html / "escape");
    fs::create_symlink("sub/../../secret.txt", html / "escape-late");
    fs::create_symlink((html / "a.txt").string(), html / "absolute");
    fs::create_directory_symlink(*root_ / "outside", html / "outdir");
    fs::create_symlink("loop", html / "loop");
    links_ = true;
  }
  static void TearDownTestSuite() {
    fs::remove_all(*root_);
    delete root_;
  }

  static fs::path* root_;
  static bool links_;
};
fs::path* ReadBeneathTest::root_ = nullptr;
bool ReadBeneathTest::links_ = false;

TEST_P(ReadBeneathTest, StaysInsideTheFolder) {
  if (!links_) GTEST_SKIP() << "no links here";
  const auto& [way, c] = GetParam();
  sys::ReplaceSyscall guard(sys::Table().openat2,
                            way == Way::ByNames ? &NoOpenat2 : sys::Table().openat2);
  const HeldFolder folder((*root_ / "html").string());
  ASSERT_TRUE(folder.IsOpen());
  CheckedFile file;
  std::string failure;
  std::string seenPath;
  const bool opened = ReadFileBeneath(
      folder, c.relative,
      [&](const std::string& real, const FileStamp& stamp) {
        seenPath = real;
        return stamp.regular;
      },
      file, failure);
  const std::string got = !opened ? "missing" : file.accepted ? file.bytes : "refused";
  EXPECT_EQ(got, c.result) << failure;
  if (file.accepted) {
    EXPECT_EQ(seenPath.rfind(folder.RealPath() + "/", 0), 0u) << seenPath;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadBeneathTest,
    testing::Combine(
        testing::Values(Way::Kernel, Way::ByNames),
        testing::Values(BeneathCase{"PlainFile", "a.txt", "A"},
                        BeneathCase{"InAFolder", "sub/b.txt", "B"},
                        BeneathCase{"DoubledSlashes", "sub//b.txt", "B"},
                        BeneathCase{"LinkInside", "link-in", "B"},
                        BeneathCase{"LinkUpStillInside", "sub/up", "A"},
                        BeneathCase{"FolderLinkInside", "dirlink/b.txt", "B"},
                        BeneathCase{"LinkOut", "escape", "refused"},
                        BeneathCase{"LinkOutLater", "escape-late", "refused"},
                        BeneathCase{"AbsoluteLink", "absolute", "refused"},
                        BeneathCase{"FolderLinkOut", "outdir/s.txt", "refused"},
                        BeneathCase{"DotDot", "../secret.txt", "refused"},
                        BeneathCase{"LinkLoop", "loop", "refused"},
                        BeneathCase{"AFolder", "sub", "refused"},
                        BeneathCase{"Missing", "none.txt", "missing"},
                        BeneathCase{"FileAsFolder", "a.txt/x", "missing"},
                        BeneathCase{"TheFolderItself", "", "missing"})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) == Way::Kernel ? "Kernel_" : "ByNames_") +
             std::get<1>(info.param).name;
    });

// The walk by names holds each folder on the way open and opens the next
// name relative to it: a folder swapped for a link to outside just after
// the walk went through it does not change which file is opened.
fs::path* swapRoot = nullptr;
int SwappingOpenat(int dirfd, const char* path, int flags, mode_t mode) {
  const int fd = sys::RealCalls().openat(dirfd, path, flags, mode);
  if (fd >= 0 && std::string(path) == "race" && swapRoot) {
    fs::rename(*swapRoot / "html" / "race", *swapRoot / "html" / "race-moved");
    fs::create_directory_symlink(*swapRoot / "outside", *swapRoot / "html" / "race");
    swapRoot = nullptr;  // once
  }
  return fd;
}

TEST(ReadBeneathRaceTest, AFolderSwappedDuringTheWalkLeadsNowhereElse) {
  const fs::path root = fs::temp_directory_path() /
                        ("lsbeneath-race-" +
                         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  WriteFile(root / "html" / "race" / "a.css", "inside");
  WriteFile(root / "outside" / "a.css", "SECRET");
  std::error_code noLinks;
  fs::create_directory_symlink(root / "outside", root / "probe", noLinks);
  if (noLinks) {
    fs::remove_all(root);
    GTEST_SKIP() << "no folder links here";
  }
  fs::remove(root / "probe");
  {
    sys::ReplaceSyscall noKernel(sys::Table().openat2, &NoOpenat2);
    sys::ReplaceSyscall swapping(sys::Table().openat, &SwappingOpenat);
    const HeldFolder folder((root / "html").string());
    swapRoot = const_cast<fs::path*>(&root);
    CheckedFile file;
    std::string failure;
    ASSERT_TRUE(ReadFileBeneath(
        folder, "race/a.css", [](const std::string&, const FileStamp&) { return true; }, file,
        failure))
        << failure;
    EXPECT_EQ(swapRoot, nullptr) << "the folder was not swapped";
    EXPECT_TRUE(file.accepted);
    EXPECT_EQ(file.bytes, "inside");
    // The next open goes through the link, and is refused.
    ASSERT_TRUE(ReadFileBeneath(
        folder, "race/a.css", [](const std::string&, const FileStamp&) { return true; }, file,
        failure));
    EXPECT_FALSE(file.accepted);
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace ls::platform
