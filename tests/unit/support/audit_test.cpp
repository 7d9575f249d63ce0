// The flood rule for failed sign-ins, on a clock the test moves, and the
// quoting that keeps typed names from forging log lines or fields.
#include "support/audit.h"

#include <gtest/gtest.h>

namespace ls::audit {
namespace {

using Clock = FailedSignInLimiter::Clock;
using std::chrono::seconds;

TEST(AuditQuote, EscapesWhatCouldForgeALineOrAField) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"admin", "\"admin\""},
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"x\nINFO fake entry", "\"x\\x0aINFO fake entry\""},
      {"tab\there\r", "\"tab\\x09here\\x0d\""},
      {"Zoë", "\"Zoë\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

TEST(AuditQuote, ValuesPastTwoHundredCharactersAreCutAndMarked) {
  const std::string cut = "\xE2\x80\xA6";  // U+2026, inside the quotes
  const std::string a200(200, 'a'), e200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "\xC3\xA9";  // "é", two bytes each
    return s;
  }();
  const struct {
    std::string in, out;
  } cases[] = {
      {a200, "\"" + a200 + "\""},
      {a200 + "b", "\"" + a200 + cut + "\""},
      {std::string(60000, 'a'), "\"" + a200 + cut + "\""},
      // Counted in characters and never cut inside one.
      {e200, "\"" + e200 + "\""},
      {e200 + "\xC3\xA9", "\"" + e200 + cut + "\""},
      // Escapes come after the cut: a line break past the limit is gone.
      {std::string(199, 'a') + "\"\n", "\"" + std::string(199, 'a') + "\\\"" + cut + "\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in.size();
}

TEST(AuditFloodLimiter, FirstFailuresOneByOneThenOneSummaryPerMinute) {
  FailedSignInLimiter limiter;
  const Clock::time_point t0{};
  for (size_t i = 0; i < kFailedSignInsPerMinute; ++i)
    EXPECT_TRUE(limiter.Admit(t0 + seconds(i), "u" + std::to_string(i), "10.0.0.1"));
  EXPECT_FALSE(limiter.SummaryDue());
  // The rest of the minute is counted, not written.
  for (int i = 0; i < 20; ++i)
    EXPECT_FALSE(limiter.Admit(t0 + seconds(10), i % 2 ? "bob" : "eve", "10.0.0.2"));
  ASSERT_TRUE(limiter.SummaryDue());
  EXPECT_EQ(*limiter.SummaryDue(), t0 + FailedSignInLimiter::kWindow);
  EXPECT_FALSE(limiter.TakeSummary(t0 + seconds(59)));  // not over yet
  const auto summary = limiter.TakeSummary(t0 + seconds(60));
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->count, 20u);
  EXPECT_EQ(summary->names, (std::vector<std::string>{"eve", "bob"}));
  EXPECT_EQ(summary->addresses, (std::vector<std::string>{"10.0.0.2"}));
  EXPECT_FALSE(limiter.TakeSummary(t0 + seconds(61)));  // written once
  // A new minute writes its first failures one by one again.
  EXPECT_TRUE(limiter.Admit(t0 + seconds(61), "eve", "10.0.0.2"));
}

TEST(AuditFloodLimiter, QuietMinuteHasNoSummaryAndForceTakesAnOpenOne) {
  FailedSignInLimiter limiter;
  const Clock::time_point t0{};
  EXPECT_TRUE(limiter.Admit(t0, "a", "x"));
  EXPECT_FALSE(limiter.TakeSummary(t0 + seconds(120)));
  for (size_t i = 0; i <= kFailedSignInsPerMinute; ++i) limiter.Admit(t0 + seconds(200), "a", "x");
  EXPECT_FALSE(limiter.TakeSummary(t0 + seconds(201)));
  const auto forced = limiter.TakeSummary(t0 + seconds(201), true);
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->count, 1u);
}

TEST(AuditFloodLimiter, SummaryListsAFewNamesAndCountsTheRest) {
  FailedSignInLimiter limiter;
  const Clock::time_point t0{};
  for (size_t i = 0; i < kFailedSignInsPerMinute; ++i) limiter.Admit(t0, "first", "x");
  const size_t distinct = FailedSignInLimiter::kListed + 7;
  for (size_t i = 0; i < distinct; ++i) limiter.Admit(t0, "n" + std::to_string(i), "x");
  const auto s = limiter.TakeSummary(t0, true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->names.size(), FailedSignInLimiter::kListed);
  EXPECT_EQ(s->moreNames, 7u);
  const std::string text = SummaryText(*s);
  EXPECT_NE(text.find("sign-in failed 17 more times"), std::string::npos) << text;
  EXPECT_NE(text.find("\"n0\",\"n1\""), std::string::npos) << text;
  EXPECT_NE(text.find(" and 7 more"), std::string::npos) << text;
}

}  // namespace
}  // namespace ls::audit
