// The metrics' text form: histogram buckets, label escaping and the bound
// on product labels. The exposition as a whole is checked by promtool in
// the black-box test.
#include "base/metrics.h"

#include <gtest/gtest.h>

#include <string>

namespace ls::metrics {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The value of the one line that starts with prefix (name and labels).
std::string ValueOf(const std::string& text, const std::string& prefix) {
  size_t at = 0;
  while ((at = text.find(prefix + " ", at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') {
      const size_t from = at + prefix.size() + 1;
      return text.substr(from, text.find('\n', from) - from);
    }
    ++at;
  }
  return "<absent>";
}

TEST(MetricsHistogram, BucketsAreCumulativeAndBoundsInclusive) {
  Histogram h;
  h.Observe(microseconds(500));   // exactly on 0.0005: in that bucket (le means <=)
  h.Observe(microseconds(501));   // just above: the next one
  h.Observe(milliseconds(30));    // 0.05
  h.Observe(seconds(11));         // only +Inf
  h.Observe(std::chrono::nanoseconds(-5));  // a clock step back counts as 0
  std::string out;
  h.Render(out, "x_seconds");
  EXPECT_EQ(ValueOf(out, "x_seconds_bucket{le=\"0.0005\"}"), "2");
  EXPECT_EQ(ValueOf(out, "x_seconds_bucket{le=\"0.001\"}"), "3");
  EXPECT_EQ(ValueOf(out, "x_seconds_bucket{le=\"0.025\"}"), "3");
  EXPECT_EQ(ValueOf(out, "x_seconds_bucket{le=\"0.05\"}"), "4");
  EXPECT_EQ(ValueOf(out, "x_seconds_bucket{le=\"10\"}"), "4");
  EXPECT_EQ(ValueOf(out, "x_seconds_bucket{le=\"+Inf\"}"), "5");
  EXPECT_EQ(ValueOf(out, "x_seconds_count"), "5");
  EXPECT_NEAR(std::stod(ValueOf(out, "x_seconds_sum")), 11.031001, 1e-9);
}

TEST(MetricsLabels, EscapedAsTheTextFormatWants) {
  EXPECT_EQ(EscapeLabelValue("plain"), "plain");
  EXPECT_EQ(EscapeLabelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
  EXPECT_EQ(EscapeLabelValue("Écrire"), "Écrire");
}

TEST(MetricsRegistry, CountersMoveByOneAndProductsAreEscaped) {
  const std::string before = Render();
  CountLicenceRequest(LicenceOutcome::ComputerDisabled);
  CountSignIn(SignInOutcome::Failed);
  CountHandOut("Say \"hi\"");
  CountHandOut("Say \"hi\"");
  ConnectionOpened();
  CountRefusedConnection();
  CountIdleClosed(IdleClose::AddressCap);
  const std::string after = Render();
  ConnectionClosed();
  auto delta = [&](const std::string& line) {
    const std::string b = ValueOf(before, line);
    return std::stoll(ValueOf(after, line)) - (b == "<absent>" ? 0 : std::stoll(b));
  };
  EXPECT_EQ(delta("lsserver_license_requests_total{outcome=\"computer_disabled\"}"), 1);
  EXPECT_EQ(delta("lsserver_license_requests_total{outcome=\"served\"}"), 0);
  EXPECT_EQ(delta("lsserver_signins_total{outcome=\"failed\"}"), 1);
  EXPECT_EQ(delta("lsserver_license_handouts_total{product=\"Say \\\"hi\\\"\"}"), 2);
  EXPECT_EQ(delta("lsserver_http_open_connections"), 1);
  EXPECT_EQ(delta("lsserver_http_connections_refused_total"), 1);
  EXPECT_EQ(delta("lsserver_http_idle_connections_closed_total{reason=\"address_cap\"}"), 1);
  EXPECT_EQ(delta("lsserver_http_idle_connections_closed_total{reason=\"descriptors\"}"), 0);
  EXPECT_NE(after.find("lsserver_build_info{version=\""), std::string::npos);
}

TEST(MetricsRegistry, ProductLabelsAreBounded) {
  for (size_t i = 0; i < kMaxProducts + 50; ++i) CountHandOut("bulk product " + std::to_string(i));
  const std::string out = Render();
  size_t labels = 0;
  for (size_t at = 0; (at = out.find("\nlsserver_license_handouts_total{", at)) != std::string::npos; ++at)
    ++labels;
  EXPECT_EQ(labels, kMaxProducts + 1);  // the first kMaxProducts names and "(other)"
  EXPECT_NE(ValueOf(out, "lsserver_license_handouts_total{product=\"(other)\"}"), "<absent>");
}

}  // namespace
}  // namespace ls::metrics
