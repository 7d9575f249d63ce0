// The origin check of changes and the counters behind the sign-in throttle
// and the limit on new computers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "server/guards.h"
#include "server/origin_check.h"

namespace ls::server {
namespace {

using namespace std::chrono_literals;

// One request to judge: its header pairs, whether it came over TLS (which decides the scheme an
// Origin must name), and the verdict FromOwnOrigin is expected to give; name becomes the test's
// name.
struct OriginCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> headers;
  bool secure;
  bool own;
};

class OriginCheck : public testing::TestWithParam<OriginCase> {};

// Only headers and the secure flag are set, so the verdict can rest on nothing else of the
// request.
TEST_P(OriginCheck, Decides) {
  HttpRequest r;
  r.headers = GetParam().headers;
  r.secure = GetParam().secure;
  EXPECT_EQ(FromOwnOrigin(r), GetParam().own);
}

// These cases fix an order: Sec-Fetch-Site decides when present (FetchBeforeOrigin refuses
// although Origin matches Host); else Origin must match Host in scheme, host without regard to
// letter case, and port, with 80 or 443 filled in when left out; Referer counts only without
// Origin; a request with none of the three passes.
INSTANTIATE_TEST_SUITE_P(
    Requests, OriginCheck,
    testing::Values(
        OriginCase{"NothingSaid", {{"host", "h:8080"}}, false, true},
        OriginCase{"FetchSameOrigin", {{"sec-fetch-site", "same-origin"}}, false, true},
        OriginCase{"FetchNone", {{"sec-fetch-site", "none"}}, false, true},
        OriginCase{"FetchSameSite", {{"sec-fetch-site", "same-site"}}, false, false},
        OriginCase{"FetchCrossSite", {{"sec-fetch-site", "cross-site"}}, false, false},
        OriginCase{"FetchBeforeOrigin",
                   {{"host", "h"}, {"origin", "http://h"}, {"sec-fetch-site", "cross-site"}}, false,
                   false},
        OriginCase{"OriginSame", {{"host", "h:8080"}, {"origin", "http://h:8080"}}, false, true},
        OriginCase{"OriginLetterCase", {{"host", "H:8080"}, {"origin", "HTTP://h:8080"}}, false, true},
        OriginCase{"OriginDefaultPort", {{"host", "h"}, {"origin", "http://h:80"}}, false, true},
        OriginCase{"OriginDefaultPortHttps", {{"host", "h:443"}, {"origin", "https://h"}}, true, true},
        OriginCase{"OriginOtherPort", {{"host", "h:8080"}, {"origin", "http://h:8081"}}, false, false},
        OriginCase{"OriginOtherScheme", {{"host", "h:8080"}, {"origin", "https://h:8080"}}, false,
                   false},
        OriginCase{"OriginHttpOnHttps", {{"host", "h:8443"}, {"origin", "http://h:8443"}}, true, false},
        OriginCase{"OriginSibling", {{"host", "a.example"}, {"origin", "http://b.example"}}, false,
                   false},
        OriginCase{"OriginSuffix", {{"host", "h"}, {"origin", "http://h.evil"}}, false, false},
        OriginCase{"OriginNull", {{"host", "h"}, {"origin", "null"}}, false, false},
        OriginCase{"OriginWithoutHost", {{"origin", "http://h"}}, false, false},
        OriginCase{"OriginIpv6", {{"host", "[::1]:8080"}, {"origin", "http://[::1]:8080"}}, false, true},
        OriginCase{"OriginIpv6DefaultPort", {{"host", "[::1]"}, {"origin", "http://[::1]:80"}}, false,
                   true},
        OriginCase{"OriginUserInfo", {{"host", "h"}, {"origin", "http://x@h"}}, false, false},
        OriginCase{"RefererSame", {{"host", "h:1"}, {"referer", "http://h:1/users.html?id=2"}}, false,
                   true},
        OriginCase{"RefererOther", {{"host", "h:1"}, {"referer", "http://evil/h:1/"}}, false, false},
        OriginCase{"RefererNotHttp", {{"host", "h:1"}, {"referer", "ftp://h:1/"}}, false, false},
        OriginCase{"OriginBeforeReferer",
                   {{"host", "h"}, {"origin", "http://h"}, {"referer", "http://evil/"}}, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Throttle of 3 and 10s: Fail returns the running count, the first two failures cost no wait, and
// the waits start from the third.
TEST(AttemptThrottle, FreeFailuresThenADoublingWaitUpToTheMost) {
  AttemptThrottle t(3, 10s);
  const auto t0 = Clock::now();
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(t.Fail("k", t0), i);
    EXPECT_EQ(t.Wait("k", t0), Clock::duration::zero());
  }
  // Traced: failures 3 to 8 give 1s, 2s, 4s, 8s, then 16s and 32s cut to the 10s most; ceil lets a
  // wait held in finer units compare as whole seconds.
  std::vector<std::chrono::seconds> waits;
  for (int i = 0; i < 6; ++i) {
    t.Fail("k", t0);
    waits.push_back(std::chrono::ceil<std::chrono::seconds>(t.Wait("k", t0)));
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 10s, 10s}));
  // Waits are per key, and a wait counted from t0 is over by t0 plus the 10s most.
  EXPECT_EQ(t.Wait("other", t0), Clock::duration::zero());
  EXPECT_EQ(t.Wait("k", t0 + 10s), Clock::duration::zero());
  // A success forgets; so does a long quiet time.
  t.Succeed("k");
  EXPECT_EQ(t.Fail("k", t0), 1);
  t.Fail("q", t0);
  t.Fail("q", t0);
  // After 16 quiet minutes the count of "q" starts again at 1 instead of reaching 3.
  EXPECT_EQ(t.Fail("q", t0 + 16min), 1);
}

// With 2, the second failure of a name already waits, so "waiting" is the one name that must
// outlive the flood.
TEST(AttemptThrottle, ManyNamesStayBounded) {
  // User names are the attacker's choice: the table never holds more than
  // 50,000, and names that do not wait are the first to go.
  AttemptThrottle t(2, 60s);
  const auto t0 = Clock::now();
  t.Fail("waiting", t0);
  t.Fail("waiting", t0);
  // The peak is taken after every Fail, so even a passing overshoot beyond one extra entry fails
  // the test.
  size_t most = 0;
  for (int i = 0; i < 120000; ++i) {
    t.Fail("name" + std::to_string(i), t0);
    most = std::max(most, t.Size());
  }
  EXPECT_LE(most, 50001u);
  EXPECT_GT(t.Wait("waiting", t0), Clock::duration::zero());
}

// A 32-byte key and a one-hour lifetime; times are whole seconds, and t0 is fixed so the run does
// not rest on the clock.
TEST(DeviceCookies, OnlyTheKeysOwnCookieOfTheNameWithinItsLifetimePasses) {
  const DeviceCookies devices(std::string(32, 'k'), 3600s);
  const int64_t t0 = 1'800'000'000;
  const std::string cookie = devices.Issue("admin", t0);
  // Still accepted at exactly t0 + 3600 but not at t0 + 3601 (below), so the lifetime's end is
  // inclusive.
  ASSERT_TRUE(devices.Check("admin", cookie, t0 + 3600).has_value());
  // A passing Check returns the cookie's nonce.
  const std::string nonce = *devices.Check("admin", cookie, t0);
  EXPECT_NE(devices.Issue("admin", t0), cookie);  // a fresh nonce each time
  // The last character is swapped between '0' and '1', so it differs from the original whatever it
  // was.
  std::string flipped = cookie;
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  // The character just after the first '.' is changed, which the "nonce changed" case below relies
  // on being part of the nonce.
  std::string otherNonce = cookie;
  otherNonce[cookie.find('.') + 1] = otherNonce[cookie.find('.') + 1] == 'a' ? 'b' : 'a';
  const std::string younger = "1" + cookie;  // another issue time, same MAC
  struct Refused {
    const char* why;
    const DeviceCookies& by;
    std::string user, value;
    int64_t now;
  };
  const DeviceCookies otherKey(std::string(32, 'o'), 3600s);
  // A lifetime of 0s turns the cookies off: even a cookie made with the same key fails.
  const DeviceCookies off(std::string(32, 'k'), 0s);
  const Refused refused[] = {
      {"expired", devices, "admin", cookie, t0 + 3601},
      {"another user", devices, "bob", cookie, t0},
      {"the name in other case", devices, "Admin", cookie, t0},
      {"another key", otherKey, "admin", cookie, t0},
      {"turned off", off, "admin", cookie, t0},
      {"MAC changed", devices, "admin", flipped, t0},
      {"nonce changed", devices, "admin", otherNonce, t0},
      {"issue time changed", devices, "admin", younger, t0},
      {"nonce alone", devices, "admin", nonce, t0},
      {"empty", devices, "admin", "", t0},
      {"dots only", devices, "admin", "..", t0},
      {"upper-case MAC", devices, "admin",
       cookie.substr(0, cookie.rfind('.') + 1) + "A" + cookie.substr(cookie.rfind('.') + 2), t0},
  };
  // Each case must fail; why is printed so a failure names the case.
  for (const auto& r : refused) EXPECT_FALSE(r.by.Check(r.user, r.value, r.now).has_value()) << r.why;
}

// Limit of 3 per key: three takes for "a" in the first seconds pass, the fourth at 10s is refused
// while "b" still has its own count.
TEST(RateLimit, CountsPerKeyAndMinute) {
  RateLimit r(3);
  const auto t0 = Clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(r.Take("a", t0 + 1s * i));
  EXPECT_FALSE(r.Take("a", t0 + 10s));
  EXPECT_TRUE(r.Take("b", t0 + 10s));
  // Only the first refusal is reported for logging; another a second later is not.
  EXPECT_TRUE(r.ShouldLogRefusal("a", t0 + 11s));
  EXPECT_FALSE(r.ShouldLogRefusal("a", t0 + 12s));
  // At 61s a minute has passed since the first take, so "a" is served again; a limit of 0 never
  // refuses.
  EXPECT_TRUE(r.Take("a", t0 + 61s));
  RateLimit off(0);
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(off.Take("a", t0));
}

}  // namespace
}  // namespace ls::server
