/*
 * Checks the console's pure helpers: which texts pass as an email address, which Valid From/To
 * pairs can be stored and what reason is given, how a licence is classed by its Valid To against
 * now and a later moment, and how many calendar days lie between two moments. Each table case
 * carries a name, so a failure points at the case.
 */
#include "admin/console.h"

#include <gtest/gtest.h>

#include <string>

namespace ls::admin {
namespace {

struct EmailCase {
  const char* name;
  const char* text;
  bool ok;
};

class EmailTest : public testing::TestWithParam<EmailCase> {};

TEST_P(EmailTest, AcceptsWhatAnEmailInputAccepts) {
  // Streaming the text makes a failure show the address that was judged wrongly.
  EXPECT_EQ(LooksLikeEmail(GetParam().text), GetParam().ok) << GetParam().text;
}

// A domain label of 63 characters passes and one of 64 fails; a non-ASCII character fails even in
// the local part.
INSTANTIATE_TEST_SUITE_P(
    Cases, EmailTest,
    testing::Values(EmailCase{"Plain", "ann@example.com", true},
                    EmailCase{"SingleLabelDomain", "d@x", true},
                    EmailCase{"PlusAndDots", "o.ther+tag@mail.example-host.org", true},
                    EmailCase{"OddLocalChars", "a!#$%&'*/=?^_`{|}~-@x.org", true},
                    EmailCase{"NoAt", "ann.example.com", false},
                    EmailCase{"NoLocalPart", "@example.com", false},
                    EmailCase{"NoDomain", "ann@", false},
                    EmailCase{"Blank", "ann @example.com", false},
                    EmailCase{"TwoAts", "a@b@example.com", false},
                    EmailCase{"EmptyLabel", "ann@example..com", false},
                    EmailCase{"TrailingDot", "ann@example.com.", false},
                    EmailCase{"HyphenAtLabelStart", "ann@-example.com", false},
                    EmailCase{"HyphenAtLabelEnd", "ann@example-.com", false},
                    EmailCase{"LabelOf63", "a@aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true},
                    EmailCase{"LabelOf64", "a@aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
                    EmailCase{"NonAscii", "j\xC3\xB6rg@example.com", false}),
    [](const auto& info) { return info.param.name; });

struct DatesCase {
  const char* name;
  const char* from;
  const char* to;
  const char* problem;  // start of the reason; "" when the dates are fine
};

class LicenseDatesTest : public testing::TestWithParam<DatesCase> {};

TEST_P(LicenseDatesTest, RefusesWhatCannotBeStored) {
  const std::string problem = LicenseDatesProblem(GetParam().from, GetParam().to);
  // Only the first characters are compared, as many as the expected text has, so a case may give
  // just the start of the reason; an empty expectation makes this check always pass.
  EXPECT_EQ(problem.substr(0, std::string(GetParam().problem).size()), GetParam().problem) << problem;
  // Therefore an empty expected reason is checked again: the result must then be empty, not merely
  // begin with "".
  if (!*GetParam().problem) {
    EXPECT_EQ(problem, "");
  }
}

// SameMoment shows that a blank or a 'T' separator and missing seconds read alike; an empty Valid
// From is accepted with a future Valid To but refused with a past one.
INSTANTIATE_TEST_SUITE_P(
    Cases, LicenseDatesTest,
    testing::Values(
        DatesCase{"Fine", "2026-01-01T00:00:00", "2030-12-31T23:59:59", ""},
        DatesCase{"SameMoment", "2030-01-01 10:00", "2030-01-01T10:00:00", ""},
        DatesCase{"EmptyFromFutureTo", "", "2999-01-01", ""},
        DatesCase{"ToMissing", "2026-01-01", "", "Valid To is required."},
        DatesCase{"ToBeforeFrom", "2030-01-02", "2030-01-01T23:59:59",
                  "Valid To (2030-01-01 23:59:59) is before Valid From (2030-01-02)."},
        DatesCase{"OneSecondBefore", "2030-01-01T10:00:01", "2030-01-01T10:00:00", "Valid To ("},
        DatesCase{"EmptyFromPastTo", "", "2001-01-01", "Valid To (2001-01-01) is before Valid From (left empty"},
        DatesCase{"BadFrom", "2026-02-30", "2030-01-01", "'2026-02-30' is not a valid date and time for Valid From."},
        DatesCase{"BadTo", "2026-01-01", "soon", "'soon' is not a valid date and time for Valid To."}),
    [](const auto& info) { return info.param.name; });

// Time parts default to midnight; fields not set keep the DateTime defaults.
storage::DateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  storage::DateTime t;
  t.year = y, t.month = mo, t.day = d, t.hour = h, t.minute = mi, t.second = s;
  return t;
}

// now and soon are thirty days apart: a Valid To before now is Expired, one from now up to a
// second before soon is ExpiringSoon, and soon itself is already Current.
TEST(LicenseState, ByValidToAgainstNowAndThirtyDaysOn) {
  const auto now = At(2026, 12, 16, 12);
  const auto soon = At(2027, 1, 15, 12);
  EXPECT_EQ(StateOf(std::nullopt, now, soon), LicenseState::NoValidTo);
  EXPECT_EQ(StateOf(At(2026, 12, 16, 11, 59, 59), now, soon), LicenseState::Expired);
  // The endpoint hands out a licence whose VALID_TO is the very moment.
  EXPECT_EQ(StateOf(now, now, soon), LicenseState::ExpiringSoon);
  EXPECT_EQ(StateOf(At(2027, 1, 15, 11, 59, 59), now, soon), LicenseState::ExpiringSoon);
  EXPECT_EQ(StateOf(soon, now, soon), LicenseState::Current);
  EXPECT_EQ(StateOf(At(2099, 1, 1), now, soon), LicenseState::Current);
}

// Calendar dates are counted, not 24-hour spans: two minutes across midnight give 1, 23 hours
// within one day give 0, and an earlier second moment gives a negative count.
TEST(DaysBetween, CountsCalendarDays) {
  EXPECT_EQ(DaysBetween(At(2026, 12, 16, 23, 59), At(2026, 12, 17, 0, 1)), 1);
  EXPECT_EQ(DaysBetween(At(2026, 12, 16), At(2026, 12, 16, 23)), 0);
  EXPECT_EQ(DaysBetween(At(2026, 12, 16), At(2027, 1, 15)), 30);
  EXPECT_EQ(DaysBetween(At(2028, 2, 28), At(2028, 3, 1)), 2);  // leap year
  EXPECT_EQ(DaysBetween(At(2026, 12, 16), At(2026, 12, 14)), -2);
}

}  // namespace
}  // namespace ls::admin
