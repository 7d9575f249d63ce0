/*
 * Pins the admin pages' helpers: the password digest as MD5 of the Windows-1252 bytes, the cap on
 * a password's length, percent-encoding of query values, and the datetime-local form of a stored
 * date.
 */
#include <gtest/gtest.h>

#include <string>

#include "admin/handlers.h"
#include "admin/page_support.h"
#include "base/error.h"

namespace ls::admin {
namespace {

struct HashCase {
  const char* name;
  std::string password;  // UTF-8
  const char* digest;
};

class PasswordHashTest : public testing::TestWithParam<HashCase> {};

TEST_P(PasswordHashTest, Md5OfWindows1252Bytes) {
  EXPECT_EQ(PasswordHash(GetParam().password), GetParam().digest);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, PasswordHashTest,
    testing::Values(
        // RFC 1321 test suite values.
        HashCase{"Empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
        HashCase{"Abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        HashCase{"Secret", "secret", "5eb65d433a752f20d1da4eb86c784c8a"},
        // U+00E9 is the single byte E9 in Windows-1252, not its two UTF-8 bytes.
        HashCase{"LatinE", "\xC3\xA9", "3406877694691ddd1dfb0aca54681407"},
        // The euro sign is byte 80 in Windows-1252.
        HashCase{"Euro", "\xE2\x82\xAC", "8d39dd7eef115ea6975446ef4082951f"},
        // A character Windows-1252 lacks becomes "?": same digest as "?".
        HashCase{"Cyrillic", "\xD0\x96", "d1457b72c3fb323a2671125aef3eab5d"}),
    [](const auto& info) { return std::string(info.param.name); });

// Because unmappable characters narrow to '?', different passwords can share one digest, and these
// checks hold that behaviour in place.
TEST(PasswordHash, CharactersOutsideTheCodePageShareADigest) {
  // U+0416 and U+4E2D both narrow to "?".
  EXPECT_EQ(PasswordHash("a\xD0\x96"), PasswordHash("a\xE4\xB8\xAD"));
  EXPECT_EQ(PasswordHash("a\xD0\x96"), PasswordHash("a?"));
}

TEST(PasswordHash, IsLowerCaseHex) {
  const std::string h = PasswordHash("Admin");
  // 32 characters are the 128-bit MD5 digest written in hex.
  ASSERT_EQ(h.size(), 32u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(CheckPasswordLength, RefusesMoreThan65535Bytes) {
  EXPECT_NO_THROW(CheckPasswordLength(std::string(kMaxPasswordBytes, 'a')));
  EXPECT_THROW(CheckPasswordLength(std::string(kMaxPasswordBytes + 1, 'a')), Error);
  // Counted in code-page bytes: 40,000 two-byte UTF-8 letters are 40,000 bytes.
  std::string e;
  // Each "\xC3\xA9" is one byte in Windows-1252, so 80,000 UTF-8 bytes count as 40,000, well under
  // the cap.
  for (int i = 0; i < 40000; ++i) e += "\xC3\xA9";
  EXPECT_NO_THROW(CheckPasswordLength(e));
}

struct EncodeCase {
  const char* in;
  const char* out;
};

class QueryValueEncodeTest : public testing::TestWithParam<EncodeCase> {};

TEST_P(QueryValueEncodeTest, Encodes) { EXPECT_EQ(QueryValueEncode(GetParam().in), GetParam().out); }

// Letters, digits, '-', '.', '_' and '~' pass unchanged; any other byte, each byte of a UTF-8
// sequence included, becomes %XX in upper-case hex.
INSTANTIATE_TEST_SUITE_P(Cases, QueryValueEncodeTest,
                         testing::Values(EncodeCase{"PC-01.local_x~", "PC-01.local_x~"},
                                         EncodeCase{"a&b", "a%26b"}, EncodeCase{"x y", "x%20y"},
                                         EncodeCase{"a#b", "a%23b"}, EncodeCase{"1+1=2", "1%2B1%3D2"},
                                         EncodeCase{"50%", "50%25"}, EncodeCase{"O'Neil", "O%27Neil"},
                                         EncodeCase{"\"<>", "%22%3C%3E"},
                                         EncodeCase{"\xC3\xA9", "%C3%A9"}, EncodeCase{"", ""}));

TEST(DateTimeInputValue, WritesTheDatetimeLocalForm) {
  EXPECT_EQ(DateTimeInputValue(std::nullopt), "");
  storage::DateTime d;
  d.year = 2026;
  d.month = 3;
  d.day = 7;
  d.hour = 9;
  d.minute = 5;
  d.second = 1;
  // The milliseconds are dropped and single-digit fields are zero-padded, so the value is given to
  // the second.
  d.millisecond = 999;
  EXPECT_EQ(DateTimeInputValue(d), "2026-03-07T09:05:01");
}

}  // namespace
}  // namespace ls::admin
