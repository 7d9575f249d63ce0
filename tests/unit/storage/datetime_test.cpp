// DateTime: storage form, parsing of form input, regional text.
#include <gtest/gtest.h>

#include "storage/database.h"

namespace ls::storage {
namespace {

// A nullopt in expected means Parse must refuse the text.
struct ParseCase {
  const char* text;
  std::optional<DateTime> expected;
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, AcceptsFormInputAndStorageForm) {
  EXPECT_EQ(DateTime::Parse(GetParam().text), GetParam().expected) << GetParam().text;
}

// Accepted forms: a date alone, or a date with a 'T' or space before the time, with seconds
// optional. A fraction of one to three digits becomes milliseconds, so ".5" gives 500. Refused:
// impossible days, months or hours, a trailing separator, a four-digit fraction, an unpadded
// month, empty text, words and trailing characters.
INSTANTIATE_TEST_SUITE_P(
    DateTime, ParseTest,
    ::testing::Values(
        ParseCase{"2026-12-14", DateTime{2026, 12, 14}},
        ParseCase{"2026-12-14T13:22", DateTime{2026, 12, 14, 13, 22}},
        ParseCase{"2026-12-14T13:22:37", DateTime{2026, 12, 14, 13, 22, 37}},
        ParseCase{"2026-12-14T13:22:37.5", DateTime{2026, 12, 14, 13, 22, 37, 500}},
        ParseCase{"2026-12-14 13:22:37.123", DateTime{2026, 12, 14, 13, 22, 37, 123}},
        ParseCase{"2024-02-29", DateTime{2024, 2, 29}},
        ParseCase{"2026-12-14 13:22:37", DateTime{2026, 12, 14, 13, 22, 37}},
        ParseCase{"2023-02-29", std::nullopt}, ParseCase{"2026-13-01", std::nullopt},
        ParseCase{"2026-12-14T24:00", std::nullopt}, ParseCase{"2026-12-14T", std::nullopt},
        ParseCase{"2026-12-14 13:22:37.1234", std::nullopt},
        ParseCase{"2026-1-14", std::nullopt}, ParseCase{"", std::nullopt},
        ParseCase{"yesterday", std::nullopt}, ParseCase{"2026-12-14x", std::nullopt}));

// Every field is zero-padded and milliseconds always take three digits. String order therefore
// matches time order: 6 and 7 milliseconds differ only in the last character.
TEST(DateTime, StorageFormSortsAndRoundTrips) {
  const DateTime a{2026, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(a.ToStorage(), "2026-01-02 03:04:05.006");
  EXPECT_EQ(DateTime::FromStorage(a.ToStorage()), a);
  const DateTime b{2026, 1, 2, 3, 4, 5, 7};
  EXPECT_LT(a.ToStorage(), b.ToStorage());
  EXPECT_LT(a, b);
}

// The time is left out only when every time field, milliseconds included, is zero. One millisecond
// past midnight prints "00:00:00".
TEST(DateTime, TextLeavesOutTheTimeAtExactlyMidnight) {
  EXPECT_EQ(DateTime({2026, 12, 14}).FormatText("%Y-%m-%d", "%H:%M:%S"), "2026-12-14");
  EXPECT_EQ(DateTime({2026, 12, 14, 0, 0, 1}).FormatText("%Y-%m-%d", "%H:%M:%S"),
            "2026-12-14 00:00:01");
  EXPECT_EQ(DateTime({2026, 12, 14, 0, 0, 0, 1}).FormatText("%Y-%m-%d", "%H:%M:%S"),
            "2026-12-14 00:00:00");
  EXPECT_EQ(DateTime({2026, 12, 14, 13, 22, 37}).FormatText("%d/%m/%Y", "%H:%M:%S"),
            "14/12/2026 13:22:37");
  // A 12-hour clock with a day period is longer than 19 characters.
  EXPECT_EQ(DateTime({2026, 12, 14, 13, 22, 37}).FormatText("%m/%d/%Y", "%I:%M:%S %p"),
            "12/14/2026 01:22:37 PM");
  EXPECT_EQ(DateTime({2026, 12, 14}).FormatText("%a %d %b %Y", "%T"), "Mon 14 Dec 2026");
}

TEST(DateTime, CLocaleTextIsIsoAndParsesBack) {
  // The effective LC_TIME name, as the process reads it.
  std::string name;
  // The first non-empty variable wins, in the same order of precedence the C library uses to
  // choose LC_TIME.
  for (const char* var : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      name = v;
      break;
    }
  }
  if (!name.empty() && name != "C" && name != "POSIX" && name.rfind("C.", 0) != 0) {
    GTEST_SKIP() << "a regional locale is set: " << name;
  }
  const DateTime d{2026, 12, 14, 13, 22, 37, 999};
  // ToText drops milliseconds, so parsing the text back yields the value with milliseconds 0.
  EXPECT_EQ(d.ToText(), "2026-12-14 13:22:37");
  EXPECT_EQ(DateTime::Parse(d.ToText()), (DateTime{2026, 12, 14, 13, 22, 37}));
}

TEST(DateTime, NowIsAPlausibleLocalMoment) {
  // The year bound and the storage round trip catch an unset or garbage clock value.
  const DateTime now = DateTime::Now();
  EXPECT_GE(now.year, 2024);
  EXPECT_TRUE(DateTime::FromStorage(now.ToStorage()).has_value());
}

}  // namespace
}  // namespace ls::storage
