// The redirect to HTTPS: which host and target it keeps, which status.
#include <gtest/gtest.h>

#include <string>

#include "server/http/exchange.h"
#include "server/https.h"

namespace ls::server {
namespace {

// One redirect: the Host field, the request target, the HTTPS port, the local address the
// connection came to, and the Location expected.
struct LocationCase {
  const char* host;
  const char* target;
  int port;
  const char* local;
  const char* expected;
};

class HttpsLocationTest : public testing::TestWithParam<LocationCase> {};

// The names this server goes by in these cases; the certificate covers
// *.corp.example.
HttpsHosts TestHosts() {
  // Three listed names plus a test for the certificate's wildcard; 13 is the length of
  // ".corp.example", so the test wants one non-empty label before it: "console.corp.example"
  // leaves "console" and passes, "a.b.corp.example" leaves "a.b" and fails.
  return HttpsHosts({"example.net", "Console.Example.NET", "fe80::1"}, [](std::string_view host) {
    return host.size() > 13 && host.ends_with(".corp.example") &&
           host.substr(0, host.size() - 13).find('.') == std::string_view::npos;
  });
}

TEST_P(HttpsLocationTest, KeepsHostAndTarget) {
  const LocationCase& c = GetParam();
  EXPECT_EQ(HttpsLocation(c.host, c.target, c.port, c.local, TestHosts()), c.expected)
      << "Host: " << c.host << ", target " << c.target;
}

// Port 443 is left out of the URL; any Host port is replaced by the HTTPS port; IPv6 gets
// brackets; with no usable or known host the local address is used, and "localhost" when that is
// empty; a known name keeps its own letter case and trailing dot.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpsLocationTest,
    testing::Values(
        LocationCase{"example.net:8080", "/licenses.html?a=1&b=%20", 8443, "10.0.0.1",
                     "https://example.net:8443/licenses.html?a=1&b=%20"},
        LocationCase{"example.net", "/", 8443, "10.0.0.1", "https://example.net:8443/"},
        LocationCase{"example.net:8080", "/x", 443, "", "https://example.net/x"},
        LocationCase{"Console.Example.NET.", "/x", 8443, "", "https://Console.Example.NET.:8443/x"},
        LocationCase{"[::1]:8080", "/x", 8443, "", "https://[::1]:8443/x"},
        LocationCase{"[fe80::1]", "/x", 8443, "", "https://[fe80::1]:8443/x"},
        LocationCase{"127.0.0.1:80", "/x", 8443, "", "https://127.0.0.1:8443/x"},
        // No Host field, or one that is no host: the local address.
        LocationCase{"", "/x", 8443, "192.168.1.5", "https://192.168.1.5:8443/x"},
        LocationCase{"", "/x", 8443, "::1", "https://[::1]:8443/x"},
        LocationCase{"", "/x", 8443, "", "https://localhost:8443/x"},
        LocationCase{"evil.example/path", "/x", 8443, "10.0.0.1", "https://10.0.0.1:8443/x"},
        LocationCase{"user@evil.example", "/x", 8443, "10.0.0.1", "https://10.0.0.1:8443/x"},
        LocationCase{"a b", "/x", 8443, "10.0.0.1", "https://10.0.0.1:8443/x"},
        LocationCase{"host:port", "/x", 8443, "10.0.0.1", "https://10.0.0.1:8443/x"},
        LocationCase{"[::1]evil", "/x", 8443, "10.0.0.1", "https://10.0.0.1:8443/x"},
        LocationCase{"[not:v6!]", "/x", 8443, "10.0.0.1", "https://10.0.0.1:8443/x"},
        // A host that is none of this server's names is not copied: a forged
        // Host must not send the browser to another site.
        LocationCase{"evil.example", "/x", 8443, "10.0.0.1", "https://10.0.0.1:8443/x"},
        LocationCase{"evil.example:8080", "/x", 8443, "::1", "https://[::1]:8443/x"},
        LocationCase{"example.net.evil.example", "/x", 8443, "10.0.0.1", "https://10.0.0.1:8443/x"},
        LocationCase{"10.9.9.9", "/x", 8443, "10.0.0.1", "https://10.0.0.1:8443/x"},
        LocationCase{"[fe80::2]", "/x", 8443, "10.0.0.1", "https://10.0.0.1:8443/x"},
        LocationCase{"a.b.corp.example", "/x", 8443, "10.0.0.1", "https://10.0.0.1:8443/x"},
        // Names of the certificate, loopback and the address the connection
        // came to are kept.
        LocationCase{"console.corp.example", "/x", 8443, "10.0.0.1",
                     "https://console.corp.example:8443/x"},
        LocationCase{"EXAMPLE.net", "/x", 8443, "10.0.0.1", "https://EXAMPLE.net:8443/x"},
        LocationCase{"127.0.0.2:8080", "/x", 8443, "10.0.0.1", "https://127.0.0.2:8443/x"},
        LocationCase{"10.0.0.1:8080", "/x", 8443, "10.0.0.1", "https://10.0.0.1:8443/x"},
        // The absolute form keeps path and query only.
        LocationCase{"example.net", "http://other.example:8080/users.html?id=2", 8443, "",
                     "https://example.net:8443/users.html?id=2"},
        LocationCase{"example.net", "http://other.example", 8443, "", "https://example.net:8443/"},
        // A path that starts with "//" stays a path (after the authority).
        LocationCase{"example.net", "//evil.example/x", 8443, "", "https://example.net:8443//evil.example/x"}));

// GET and HEAD get 301, POST gets 308, so the redirected request keeps its method.
TEST(RedirectToHttps, StatusKeepsTheMethodOfChanges) {
  for (const auto& [method, status] :
       {std::pair{"GET", 301}, {"HEAD", 301}, {"POST", 308}}) {
    HttpRequest request;
    request.method = method;
    request.target = "/user_save.html?id=3";
    request.headers.emplace_back("host", "console.example:8080");
    HttpResponse response;
    // No wildcard test is given: only the one listed name is kept.
    RedirectToHttps(request, 8443, HttpsHosts({"console.example"}, {}), response);
    EXPECT_EQ(response.status, status) << method;
    EXPECT_EQ(response.location, "https://console.example:8443/user_save.html?id=3");
    EXPECT_FALSE(response.hasContent);
  }
}

// The match is exact: another letter case, a shorter ending or a trailing slash is not served on
// plain HTTP.
TEST(ServedOnPlainHttp, OnlyTheEndpointAndMonitoring) {
  for (const char* d : {"/getlicense.html", "/health", "/metrics"}) EXPECT_TRUE(ServedOnPlainHttp(d)) << d;
  for (const char* d : {"/", "/login.html", "/index.html", "/getlicense.htm", "/GETLICENSE.HTML",
                        "/images/logo.png", "/health/", "/client.zip"})
    EXPECT_FALSE(ServedOnPlainHttp(d)) << d;
}

// Only the last argument, the HSTS value, changes between the two passes, so the cookie's ";
// Secure" follows it too: present with a value, absent when it is empty.
TEST(TlsReplies, CarryHstsAndSecureCookiesOnly) {
  HttpResponse response;
  response.SetContentText("x");
  response.AddCookie("SessionToken", "abc");
  for (const bool tls : {false, true}) {
    const auto reply = http_detail::BuildReply(response, 11, true, false,
                                               tls ? "max-age=60" : "");
    const auto& m = std::get<0>(reply.message);
    const std::string cookie(m[http_detail::http::field::set_cookie]);
    EXPECT_EQ(cookie.ends_with("; Secure"), tls) << cookie;
    EXPECT_EQ(std::string(m[http_detail::http::field::strict_transport_security]),
              tls ? "max-age=60" : "");
  }
  // Error replies carry HSTS too; visit checks whichever kind of message the variant holds.
  const auto error = http_detail::ErrorReply(http_detail::http::status::bad_request, 11, "max-age=60");
  std::visit(
      [](const auto& m) {
        EXPECT_EQ(std::string(m[http_detail::http::field::strict_transport_security]), "max-age=60");
      },
      error.message);
}

}  // namespace
}  // namespace ls::server
