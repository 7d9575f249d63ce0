// The pure parts of the alerts: what goes on the wire (JSON body, signature,
// mail message) and how the settings' URLs and times are read.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/alerts.h"

namespace ls::alerts {
namespace {

// 2026-12-17 19:30:05 UTC, a Thursday.
const auto kThursday = std::chrono::system_clock::time_point(std::chrono::seconds(1797535805));

// Builds an Event by plain field assignment, so each case states its name, severity, text and
// fields in one expression; fields default to none.
Event Make(const char* name, Severity severity, const char* text, std::vector<Field> fields = {}) {
  Event e;
  e.name = name;
  e.severity = severity;
  e.text = text;
  e.fields = std::move(fields);
  return e;
}

// Signature takes the key first and the signed body second; the expected text is the lowercase hex
// digest after a "sha256=" prefix.
TEST(AlertsWireTest, SignatureIsTheHexHmacSha256OfTheBody) {
  // RFC 4231, test case 2.
  EXPECT_EQ(Signature("Jefe", "what do ya want for nothing?"),
            "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// Both formats come out in UTC with "Z" or "+0000". The zero time_point is the epoch and checks
// that every field is zero-padded to its full width.
TEST(AlertsWireTest, TimesInUtc) {
  EXPECT_EQ(IsoTime(kThursday), "2026-12-17T19:30:05Z");
  EXPECT_EQ(MailDate(kThursday), "Thu, 17 Dec 2026 19:30:05 +0000");
  EXPECT_EQ(IsoTime(std::chrono::system_clock::time_point{}), "1970-01-01T00:00:00Z");
}

// One JsonBody case: the event, the exact expected body, and a delivery id that defaults to empty,
// in which case no "delivery" key is written (see Plain).
struct JsonCase {
  const char* name;
  Event event;
  const char* json;
  const char* delivery = "";
};

class JsonBodyTest : public ::testing::TestWithParam<JsonCase> {};

// The time is given as "T" and the server as "srv" to keep the expected strings short; the
// comparison is on the exact text, so key order and the absence of spaces are checked too.
TEST_P(JsonBodyTest, Body) {
  EXPECT_EQ(JsonBody(GetParam().event, "T", "srv", GetParam().delivery), GetParam().json);
}

// A field is {name, value, number flag}: with the flag set, "7" is written bare as 7. The last
// lambda names each instance after its case, so a failure reads as Body/Escaped and the like.
INSTANTIATE_TEST_SUITE_P(
    Alerts, JsonBodyTest,
    ::testing::Values(
        JsonCase{"Plain",
                 Make("licence.expiring", Severity::Critical, "ends", {{"licence_id", "7", true}}),
                 R"({"event":"licence.expiring","severity":"critical","time":"T","server":"srv",)"
                 R"("text":"ends","licence_id":7})"},
        // A product name is anyone's text: quotes, backslashes and control
        // characters are escaped, other UTF-8 passes as it is.
        JsonCase{"Escaped",
                 Make("e", Severity::Info, "a\"b\\c\nd\x01", {{"product", "Caf\xc3\xa9\t", false}}),
                 R"({"event":"e","severity":"info","time":"T","server":"srv",)"
                 R"("text":"a\"b\\c\nd\u0001","product":"Caf)"
                 "\xc3\xa9"
                 R"(\t"})"},
        // A field meant as a number that holds something else stays a string,
        // so no value can add JSON of its own.
        JsonCase{"NotANumber",
                 Make("e", Severity::Warning, "t", {{"n", "1,\"x\":2", true}, {"m", "", true}}),
                 R"({"event":"e","severity":"warning","time":"T","server":"srv","text":"t",)"
                 R"("n":"1,\"x\":2","m":""})"},
        // The delivery id follows the common fields, before the event's own.
        JsonCase{"WithDelivery",
                 Make("e", Severity::Info, "t", {{"licence_id", "7", true}}),
                 R"({"event":"e","severity":"info","time":"T","server":"srv","text":"t",)"
                 R"("delivery":"0f1e","licence_id":7})",
                 "0f1e"}),
    [](const auto& info) { return std::string(info.param.name); });

// The text and a field both carry a line break followed by a header-like line; neither may start a
// line of its own anywhere in the message.
TEST(AlertsWireTest, MailHeadersHoldOneLineEachAndTheBodyEndsLinesInCrLf) {
  Event e = Make("seats.denied", Severity::Warning, "3 denied\r\nBcc: evil@example.test");
  e.fields = {{"product", "Writer\nX-Injected: 1", false}};
  const std::string m = MailMessage(e, "ls@example.test", {"a@example.test", "b@example.test"},
                                    "srv", kThursday, "id@srv");
  // The first CRLF CRLF separates headers from body; ASSERT ends the test here because every
  // substr below depends on finding it.
  ASSERT_NE(m.find("\r\n\r\n"), std::string::npos);
  // The header part keeps the last header's CRLF, so a forged header after any LF would still be
  // found.
  const std::string head = m.substr(0, m.find("\r\n\r\n") + 2);
  EXPECT_EQ(head.find("\nBcc:"), std::string::npos) << m;
  EXPECT_EQ(m.find("\nX-Injected"), std::string::npos) << m;
  // In the subject, the CR and LF of the text each become one space, which gives the two spaces
  // before "Bcc".
  EXPECT_NE(m.find("Subject: [srv] warning: 3 denied  Bcc: evil@example.test\r\n"),
            std::string::npos)
      << m;
  EXPECT_NE(m.find("To: a@example.test, b@example.test\r\n"), std::string::npos);
  EXPECT_NE(m.find("Date: Thu, 17 Dec 2026 19:30:05 +0000\r\n"), std::string::npos);
  const std::string body = m.substr(m.find("\r\n\r\n") + 4);
  // Every LF in the body must follow a CR, so the body holds no bare LF line ends.
  for (size_t i = body.find('\n'); i != std::string::npos; i = body.find('\n', i + 1))
    EXPECT_EQ(body[i - 1], '\r') << body;
  EXPECT_NE(body.find("event: seats.denied\r\n"), std::string::npos);
}

// A subject holding any non-ASCII byte is sent whole, prefix included, as one base64 encoded word
// in UTF-8; an ASCII subject stays as written.
TEST(AlertsWireTest, ASubjectBeyondAsciiIsAnEncodedWord) {
  const Event e = Make("e", Severity::Info, "\xc3\x9c");
  const std::string m = MailMessage(e, "f@x.test", {"t@x.test"}, "s", kThursday, "i@s");
  // "[s] info: Ü" in UTF-8, base64.
  EXPECT_NE(m.find("Subject: =?UTF-8?B?W3NdIGluZm86IMOc?=\r\n"), std::string::npos) << m;
}

// shown is what Shown() should print; host is the bare host name, lowercased and without the
// brackets of an IPv6 literal.
struct UrlCase {
  const char* text;
  std::optional<std::string> shown;  // nullopt: refused
  const char* host;
};

class ParseUrlTest : public ::testing::TestWithParam<UrlCase> {};

// A refused text must give no value at all; an accepted one shows only scheme, host and a port
// that was written, dropping user info, path and query.
TEST_P(ParseUrlTest, ShowsNoCredentialsPathOrQuery) {
  const auto url = ParseUrl(GetParam().text);
  ASSERT_EQ(url.has_value(), GetParam().shown.has_value());
  if (!url) return;
  EXPECT_EQ(url->Shown(), *GetParam().shown);
  EXPECT_EQ(url->host, GetParam().host);
}

// Scheme and host are lowercased (HTTP, Mail.Example.com); a port is shown only when given; a port
// with letters, an unclosed bracket or no scheme is refused.
INSTANTIATE_TEST_SUITE_P(
    Alerts, ParseUrlTest,
    ::testing::Values(UrlCase{"https://hooks.example.com/T0/B1/secret?x=1", "https://hooks.example.com",
                              "hooks.example.com"},
                      UrlCase{"HTTP://user:pw@127.0.0.1:8080/a", "http://127.0.0.1:8080", "127.0.0.1"},
                      UrlCase{"smtp://[::1]:25", "smtp://[::1]:25", "::1"},
                      UrlCase{"smtps://u%40x:p@Mail.Example.com", "smtps://mail.example.com",
                              "mail.example.com"},
                      UrlCase{"https://h:80x/", std::nullopt, ""},
                      UrlCase{"https://[::1/", std::nullopt, ""},
                      UrlCase{"no-scheme", std::nullopt, ""}));

TEST(AlertsSettingsTest, LoopbackIsTheTwoAddressesOnly) {
  EXPECT_TRUE(IsLoopbackHost("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackHost("::1"));
  EXPECT_FALSE(IsLoopbackHost("localhost"));
  EXPECT_FALSE(IsLoopbackHost("127.0.0.1.example.com"));
}

// The result is minutes since midnight, e.g. 07:30 gives 7*60+30 = 450. Both parts need exactly
// two digits, hours 00-23 and minutes 00-59, with a colon between.
TEST(AlertsSettingsTest, ClockTimes) {
  EXPECT_EQ(ParseClockTime("00:00"), 0);
  EXPECT_EQ(ParseClockTime("07:30"), 450);
  EXPECT_EQ(ParseClockTime("23:59"), 1439);
  for (const char* bad : {"24:00", "7:30", "07:60", "07-30", "07:3x", ""})
    EXPECT_EQ(ParseClockTime(bad), std::nullopt) << bad;
}

// Seconds per attempt n: 1 for n 0 and 1, doubling from n=2 up to 32 at n=6, then 60 from n=7 on,
// so 64 never occurs; n=1000 also gives 60.
TEST(AlertsSettingsTest, BackoffDoublesToAMinute) {
  const int expected[] = {1, 1, 2, 4, 8, 16, 32, 60, 60};
  for (int n = 0; n < 9; ++n) EXPECT_EQ(Backoff(n).count(), expected[n]) << n;
  EXPECT_EQ(Backoff(1000).count(), 60);
}

}  // namespace
}  // namespace ls::alerts
