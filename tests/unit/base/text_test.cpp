// Text conversions: strict and lenient UTF-8, UTF-16 with unpaired
// surrogates, the 8-bit code pages, and counting characters.
#include "base/text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace ls {
namespace {

struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
  std::u16string lenient;  // Utf8ToUtf16: U+FFFD for each byte it cannot use
};

// Test names and failure messages show the case by its name.
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class Utf8Decoding : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Decoding, StrictAndLenient) {
  const auto& p = GetParam();
  EXPECT_EQ(IsValidUtf8(p.bytes), p.valid);
  std::u16string strict = u"junk";
  EXPECT_EQ(TryUtf8ToUtf16(p.bytes, strict), p.valid);
  if (p.valid) {
    EXPECT_EQ(strict, p.lenient);
  }
  EXPECT_EQ(Utf8ToUtf16(p.bytes), p.lenient);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Decoding,
    ::testing::Values(
        Utf8Case{"empty", "", true, u""},
        Utf8Case{"ascii_and_nul", std::string("a\0b", 3), true, std::u16string(u"a\0b", 3)},
        Utf8Case{"two_bytes", "\xC3\xA9", true, u"\u00e9"},
        Utf8Case{"three_bytes", "\xE2\x82\xAC", true, u"\u20ac"},
        Utf8Case{"byte_order_mark", "\xEF\xBB\xBF", true, u"\ufeff"},
        Utf8Case{"largest_bmp", "\xEF\xBF\xBF", true, u"\uffff"},
        Utf8Case{"four_bytes", "\xF0\x9F\x98\x80", true, u"\U0001F600"},
        Utf8Case{"largest", "\xF4\x8F\xBF\xBF", true, u"\U0010FFFF"},
        Utf8Case{"stray_continuation", "a\x80" "b", false, u"a\ufffd" u"b"},
        Utf8Case{"overlong_slash", "\xC0\xAF", false, u"\ufffd\ufffd"},
        Utf8Case{"overlong_three", "\xE0\x80\xAF", false, u"\ufffd\ufffd\ufffd"},
        Utf8Case{"encoded_surrogate", "\xED\xA0\x80", false, u"\ufffd\ufffd\ufffd"},
        Utf8Case{"above_max", "\xF4\x90\x80\x80", false, u"\ufffd\ufffd\ufffd\ufffd"},
        Utf8Case{"five_byte_lead", "\xF8\x88\x80\x80\x80", false, u"\ufffd\ufffd\ufffd\ufffd\ufffd"},
        Utf8Case{"cut_at_end", "a\xE2\x82", false, u"a\ufffd\ufffd"},
        Utf8Case{"cut_before_ascii", "\xE2\x82" "a", false, u"\ufffd\ufffd" u"a"},
        Utf8Case{"latin1_byte", "caf\xE9", false, u"caf\ufffd"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TextUtf8, ValidityAnywhereInLongAsciiRuns) {
  // ASCII is checked several bytes at a time; a bad byte must be seen at any
  // offset of such a run.
  for (size_t pos = 0; pos <= 24; ++pos) {
    std::string s(24, 'a');
    EXPECT_FALSE(IsValidUtf8(std::string(s).insert(pos, "\xFF"))) << pos;
    EXPECT_FALSE(IsValidUtf8(std::string(s).insert(pos, "\xE2\x82"))) << pos;
    EXPECT_TRUE(IsValidUtf8(std::string(s).insert(pos, "\xC3\xA9"))) << pos;
    EXPECT_TRUE(IsValidUtf8(s.substr(0, pos)));
  }
}

TEST(TextUtf16, UnpairedSurrogatesBecomeReplacementCharacters) {
  EXPECT_EQ(Utf16ToUtf8(u""), "");
  EXPECT_EQ(Utf16ToUtf8(u"a\u00e9\u20ac"), "a\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(Utf16ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(Utf16ToUtf8(std::u16string(u"\xDE00\xD83D")), fffd + fffd);  // reversed pair
  EXPECT_EQ(Utf16ToUtf8(std::u16string(u"a\xD83D")), "a" + fffd);        // high at the end
  EXPECT_EQ(Utf16ToUtf8(std::u16string(u"\xDC00" u"b")), fffd + "b");    // lone low
  EXPECT_EQ(Utf16ToUtf8(std::u16string(u"\xD83D\xD83D\xDE00")), fffd + "\xF0\x9F\x98\x80");
}

TEST(TextCodePages, Cp1252) {
  EXPECT_EQ(Utf8ToCp1252("abc"), "abc");
  EXPECT_EQ(Utf8ToCp1252("\xC3\xA9\xC3\xBF\xC2\xA0"), "\xE9\xFF\xA0");
  // The 0x80..0x9F block holds the euro sign, typographic quotes, Š and Ÿ.
  EXPECT_EQ(Utf8ToCp1252("\xE2\x82\xAC\xE2\x80\x9C\xC5\xA0\xC5\xB8"), "\x80\x93\x8A\x9F");
  // Missing characters and broken bytes become "?".
  EXPECT_EQ(Utf8ToCp1252("\xC4\x80|\xF0\x9F\x98\x80|\xFF"), "?|?|?");
  // U+0081 and U+0090 keep their byte, as Windows converts them; U+0080 has none.
  EXPECT_EQ(Utf8ToCp1252("\xC2\x81\xC2\x90\xC2\x80"), "\x81\x90?");
}

TEST(TextCodePages, Cp1252AndLatin1) {
  EXPECT_EQ(Cp1252ToUtf8("caf\xE9 \x80\x9F"), "caf\xC3\xA9 \xE2\x82\xAC\xC5\xB8");
  // The unassigned bytes keep their value, so the round trip is exact.
  EXPECT_EQ(Cp1252ToUtf8("\x81\x8D\x8F\x90\x9D"), "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D");
  for (int b = 0x80; b <= 0xFF; ++b) {
    const std::string byte(1, static_cast<char>(b));
    EXPECT_EQ(Utf8ToCp1252(Cp1252ToUtf8(byte)), byte) << b;
  }
  EXPECT_EQ(Utf8ToLatin1Html("caf\xC3\xA9"), "caf\xE9");
  EXPECT_EQ(Utf8ToLatin1Html("\xE2\x82\xAC 5 \xF0\x9F\x98\x80"), "&#8364; 5 &#128512;");
  EXPECT_EQ(Utf8ToLatin1Html("a\xFF" "b"), "a&#65533;b");
}

TEST(TextLength, CountsAndCutsWholeCharacters) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  EXPECT_EQ(Utf8Length(""), 0u);
  EXPECT_EQ(Utf8Length(s), 5u);
  EXPECT_EQ(Utf8Truncate(s, 0), "");
  EXPECT_EQ(Utf8Truncate(s, 2), "a\xC3\xA9");
  EXPECT_EQ(Utf8Truncate(s, 4), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf8Truncate(s, 5), s);
  EXPECT_EQ(Utf8Truncate(s, 50), s);
}

TEST(TextAscii, CaseHelpersTouchOnlyAsciiLetters) {
  EXPECT_EQ(AsciiUpper("install-\xC3\xA9z"), "INSTALL-\xC3\xA9Z");
  EXPECT_EQ(AsciiLower("LoginName@["), "loginname@[");
  EXPECT_TRUE(AsciiIEquals("SessionToken", "sessiontoken"));
  EXPECT_FALSE(AsciiIEquals("Session", "Sessions"));
  EXPECT_FALSE(AsciiIEquals("@", "`"));  // differ by 0x20 but are no letters
  EXPECT_FALSE(AsciiIEquals("\xC3\xA9", "\xC3\x89"));
}

}  // namespace
}  // namespace ls
