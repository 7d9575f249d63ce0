// Request decoding and reply building, through the same code a connection
// uses (raw bytes in, raw bytes out), with handlers that record or answer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <string>
#include <utility>
#include <vector>

#include "server/http/http_server.h"
#include "base/error.h"

namespace ls::server {
namespace {

// One reply parsed from raw bytes: status, header fields in order with duplicates kept, and body.
struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First field with exactly this name (case matters), or "<absent>" so a test can assert that a
  // field is missing.
  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return "<absent>";
  }
  // Every value of a repeated field, such as Set-Cookie, in the order sent.
  std::vector<std::string> All(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
      if (k == name) out.push_back(v);
    return out;
  }
};

// Splits serialised replies; every reply carries a Content-Length.
std::vector<Reply> ParseReplies(std::string raw, bool head = false) {
  std::vector<Reply> out;
  while (!raw.empty()) {
    // A reply's header ends at the first blank line; without one the bytes stop mid-header, which
    // fails the test.
    const size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) {
      ADD_FAILURE() << "incomplete reply: " << raw;
      break;
    }
    Reply r;
    // The block keeps the CRLF of its last field, so every field line below ends in CRLF.
    std::string block = raw.substr(0, end + 2);
    size_t lineEnd = block.find("\r\n");
    // The status code starts at offset 9 of the status line, right after "HTTP/1.1 ".
    r.status = std::stoi(block.substr(9, 3));
    size_t pos = lineEnd + 2;
    while (pos < block.size()) {
      lineEnd = block.find("\r\n", pos);
      std::string line = block.substr(pos, lineEnd - pos);
      const size_t colon = line.find(':');
      // Splits at the first colon and skips the colon and exactly one blank, so this relies on the
      // server writing "Name: value".
      r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      pos = lineEnd + 2;
    }
    // A HEAD reply has a Content-Length but no body, so its length is taken as zero; otherwise a
    // missing Content-Length makes stoul throw on "<absent>".
    const size_t length = head ? 0 : std::stoul(r.Header("Content-Length"));
    r.body = raw.substr(end + 4, length);
    // Removes this reply's bytes so the loop moves on to the next pipelined reply.
    raw.erase(0, end + 4 + length);
    out.push_back(std::move(r));
  }
  return out;
}

// Expects exactly one reply; with none it returns a Reply of status 0, so later checks fail
// instead of reading an empty vector.
Reply One(const RequestHandler& handler, const std::string& raw, bool head = false) {
  auto replies = ParseReplies(ExchangeRaw(handler, raw), head);
  EXPECT_EQ(replies.size(), 1u) << raw;
  return replies.empty() ? Reply{} : replies.front();
}

// Records what the handler was given.
struct Recorder {
  // Copy of the last request the handler got, so it outlives the exchange.
  HttpRequest seen;
  int calls = 0;
  // Captures this, so the Recorder must outlive every exchange using the handler; the handler sets
  // no content.
  RequestHandler Handler() {
    return [this](const HttpRequest& request, HttpResponse&) {
      seen = request;
      ++calls;
    };
  }
};

// A POST whose Content-Length is computed from body, so the server reads exactly that body.
std::string Form(const std::string& target, const std::string& body,
                 const std::string& type = "application/x-www-form-urlencoded") {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(RequestDecoding, BodyParametersComeBeforeQueryAndTheFirstOfANameCounts) {
  Recorder rec;
  // Four parameters arrive: both from the body, then both from the query.
  One(rec.Handler(), Form("/login.html?username=fromquery&x=1", "USERNAME=fromBody&username=second"));
  ASSERT_EQ(rec.seen.params.size(), 4u);
  EXPECT_EQ(rec.seen.params[0].first, "USERNAME");
  // The body's USERNAME comes first and Param matches any letter case, so the second username and
  // the query's value are ignored.
  EXPECT_EQ(rec.seen.Param("username"), "fromBody");
  EXPECT_EQ(rec.seen.Param("X"), "1");
  EXPECT_TRUE(rec.seen.HasParam("x"));
  EXPECT_FALSE(rec.seen.HasParam("password"));
  EXPECT_EQ(rec.seen.Param("password"), "");
  EXPECT_EQ(rec.seen.document, "/login.html");
  EXPECT_EQ(rec.seen.method, "POST");
}

struct DecodeCase {
  const char* name;
  std::string query;  // sent as the query and, separately, as a form body
  std::string value;  // of parameter "v"
};

class ParameterDecoding : public testing::TestWithParam<DecodeCase> {};

// Decodes the same text once as a query and once as a form body, so both paths follow the same
// rules.
TEST_P(ParameterDecoding, InQueryAndBody) {
  const auto& c = GetParam();
  Recorder rec;
  One(rec.Handler(), "GET /p?" + c.query + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(rec.seen.Param("v"), c.value) << "query";
  One(rec.Handler(), Form("/p", c.query));
  EXPECT_EQ(rec.seen.Param("v"), c.value) << "body";
}

// A literal '+' is a blank but %2B is a plus; %FC alone is not valid UTF-8, so it is taken as
// Latin-1 and stored as UTF-8; a name without '=' has an empty value; '%' not followed by two hex
// digits stays as it is.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParameterDecoding,
    testing::Values(
        DecodeCase{"PlusIsBlank", "v=a+b%20c", "a b c"},
        DecodeCase{"PercentPlus", "v=1%2B1%3D2", "1+1=2"},
        DecodeCase{"Utf8", "v=J%C3%BCrgen%E2%82%AC", "J\xC3\xBCrgen\xE2\x82\xAC"},
        DecodeCase{"InvalidUtf8IsLatin1", "v=J%FCrgen", "J\xC3\xBCrgen"},
        DecodeCase{"NoValue", "v&w=1", ""},
        DecodeCase{"EmptyPieces", "&&v=x&&", "x"},
        DecodeCase{"Ampersand", "v=a%26b=c", "a&b=c"},
        // Not valid for Boost.URL: decoded leniently instead of refused.
        DecodeCase{"StrayPercent", "v=100%&w=%zz", "100%"},
        DecodeCase{"RawBrace", "v={x}|y", "{x}|y"}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the form media type yields body parameters, compared without regard to case and ignoring a
// charset parameter; query parameters come through either way.
TEST(RequestDecoding, OtherBodyTypesGiveNoParameters) {
  Recorder rec;
  One(rec.Handler(), Form("/p?q=1", "v=1", "text/plain"));
  EXPECT_FALSE(rec.seen.HasParam("v"));
  EXPECT_EQ(rec.seen.Param("q"), "1");
  One(rec.Handler(), Form("/p", "v=2", "Application/X-WWW-Form-Urlencoded; charset=UTF-8"));
  EXPECT_EQ(rec.seen.Param("v"), "2");
}

struct PathCase {
  std::string target, document;
};

class PathDecoding : public testing::TestWithParam<PathCase> {};

TEST_P(PathDecoding, DocumentIsTheDecodedPathWithoutQuery) {
  Recorder rec;
  One(rec.Handler(), "GET " + GetParam().target + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(rec.seen.document, GetParam().document);
}

// Escapes are decoded, but '+' stays a plus in a path; %2F becomes a real slash and %00 a NUL; %E9
// is taken as Latin-1 and stored as UTF-8; a lone '%' stays; an absolute-form target keeps only
// its path.
INSTANTIATE_TEST_SUITE_P(
    Cases, PathDecoding,
    testing::Values(PathCase{"/index.html?a=1", "/index.html"},
                    PathCase{"/a%20b+c.html", "/a b+c.html"},
                    PathCase{"/%2e%2e/Settings/port.ini", "/../Settings/port.ini"},
                    PathCase{"/a%2Fb", "/a/b"},
                    PathCase{"/x%00y", std::string("/x\0y", 4)},
                    PathCase{"/caf%E9", "/caf\xC3\xA9"},
                    PathCase{"/100%", "/100%"},
                    PathCase{"http://host:1/abs/path?x=1", "/abs/path"}));

TEST(RequestDecoding, CookiesInOrderWithNamesWithoutRegardToCase) {
  Recorder rec;
  One(rec.Handler(),
      "GET / HTTP/1.1\r\nHost: x\r\nCookie: loginname=first; SessionToken=\"tok\"; junk\r\n"
      "Cookie: LoginName=second;  a=b=c ; user=J%C3%BCrgen%20M\r\n\r\n");
  // Six pieces, but "junk" has no '=' and is dropped, leaving five in order.
  ASSERT_EQ(rec.seen.cookies.size(), 5u);
  // Cookie returns the first of two names differing only in case; quotes are stripped, the value
  // runs from the first '=', and values are percent-decoded.
  EXPECT_EQ(rec.seen.Cookie("LOGINNAME").value(), "first");
  EXPECT_EQ(rec.seen.Cookie("sessiontoken").value(), "tok");
  EXPECT_EQ(rec.seen.Cookie("a").value(), "b=c");
  EXPECT_EQ(rec.seen.Cookie("user").value(), "J\xC3\xBCrgen M");
  EXPECT_FALSE(rec.seen.Cookie("junk").has_value());
}

TEST(ReplyBuilding, PageTextGoesOutAsLatin1WithCharacterReferences) {
  auto r = One([](const HttpRequest&, HttpResponse& res) {
    res.contentType = "text/html";
    res.SetContentText("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
  }, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=ISO-8859-1");
  // U+00E9 fits Latin-1 and becomes one byte; code points beyond it become decimal character
  // references, four-byte characters included.
  EXPECT_EQ(r.body, "caf\xE9 &#8364; &#128512;");
}

TEST(ReplyBuilding, Utf8CharsetSendsTheTextUnchanged) {
  auto r = One([](const HttpRequest&, HttpResponse& res) {
    res.contentType = "text/css";
    res.charset = "UTF-8";
    res.SetContentText("a{content:\"\xE2\x82\xAC\"}");
  }, "GET /s.css HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.Header("Content-Type"), "text/css; charset=UTF-8");
  // With charset UTF-8 the text goes out as given, without character references.
  EXPECT_EQ(r.body, "a{content:\"\xE2\x82\xAC\"}");
}

TEST(ReplyBuilding, ContentWithoutTypeGetsTheDefault) {
  auto r = One([](const HttpRequest&, HttpResponse& res) { res.SetContentText("x"); },
               "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // No contentType set: the reply uses the HTML default in Latin-1.
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=ISO-8859-1");
}

// A redirect has no content: Content-Length 0, no Content-Type, and no Cache-Control unless the
// handler sets one.
TEST(ReplyBuilding, NoContentMeansLengthZeroAndNoType) {
  auto r = One([](const HttpRequest&, HttpResponse& res) { res.Redirect("/login.html"); },
               "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Location"), "/login.html");
  EXPECT_EQ(r.Header("Content-Length"), "0");
  EXPECT_EQ(r.Header("Content-Type"), "<absent>");
  EXPECT_EQ(r.Header("Cache-Control"), "<absent>");
}

TEST(ReplyBuilding, CookiesCarryPathHttpOnlyAndSameSiteAndStayOneCookie) {
  auto r = One([](const HttpRequest&, HttpResponse& res) {
    res.AddCookie("LoginName", "admin");
    res.AddCookie("LoginName", "");
    res.AddCookie("SessionToken", "a b;c\r\nSet-Cookie: x=1\xC3\xBC%");
    res.cacheControl = "no-cache";
  }, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // Cookies keep the order of their first setting.
  const auto cookies = r.All("Set-Cookie");
  // A cookie set twice goes out once, with its last value.
  ASSERT_EQ(cookies.size(), 2u);
  // The second, empty value replaces "admin": the last value counts even when empty.
  EXPECT_EQ(cookies[0], "LoginName=; Path=/; HttpOnly; SameSite=Strict");
  // Blanks, semicolons, CR and LF are percent-encoded so the value can neither end the cookie nor
  // start a field; '%' becomes %25, non-ASCII bytes are encoded, and ':' and '=' stay.
  EXPECT_EQ(cookies[1],
            "SessionToken=a%20b%3Bc%0D%0ASet-Cookie:%20x=1%C3%BC%25; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(r.Header("Cache-Control"), "no-cache");

  // What we encode comes back decoded.
  Recorder rec;
  // Sends back only name=value, without the attributes, to check that decoding undoes the
  // encoding.
  One(rec.Handler(), "GET / HTTP/1.1\r\nHost: x\r\nCookie: " + cookies[1].substr(0, cookies[1].find(';')) +
                         "\r\n\r\n");
  EXPECT_EQ(rec.seen.Cookie("SessionToken").value(), "a b;c\r\nSet-Cookie: x=1\xC3\xBC%");
}

// An Error thrown by the handler turns the reply into a 500 with the message as its body; the
// cookie and Cache-Control set before the throw are kept, while contentFile is not sent.
TEST(ReplyBuilding, FailureBecomes500WithTheMessageAndTheHeadersSetSoFar) {
  auto r = One([](const HttpRequest&, HttpResponse& res) {
    res.AddCookie("LoginName", "admin");
    res.cacheControl = "no-cache";
    res.contentFile = "/etc/hostname";
    throw Error("Record \xE2\x80\x9Cx\xE2\x80\x9D not found.");
  }, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 500);
  // The message's UTF-8 quotation marks become character references, as page text does.
  EXPECT_EQ(r.body, "Record &#8220;x&#8221; not found.");
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=ISO-8859-1");
  EXPECT_EQ(r.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(r.All("Set-Cookie").size(), 1u);
}

// Request text quoted in a message is HTML-escaped when the reply is HTML; a CSS reply in UTF-8
// gets the message unchanged.
TEST(ReplyBuilding, AFailureMessageQuotingRequestTextIsEscapedInHtmlOnly) {
  auto html = One([](const HttpRequest& req, HttpResponse&) {
    throw Error("'" + req.Param("id") + "' is not a valid integer value for Integer type");
  }, "GET /p?id=%3Cscript%3Ex%26%22 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(html.status, 500);
  EXPECT_EQ(html.body, "'&lt;script&gt;x&amp;&quot;' is not a valid integer value for Integer type");
  auto css = One([](const HttpRequest&, HttpResponse& res) {
    res.contentType = "text/css";
    res.charset = "UTF-8";
    throw Error("a<b");
  }, "GET /s.css HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(css.Header("Content-Type"), "text/css; charset=UTF-8");
  EXPECT_EQ(css.body, "a<b");
}

TEST(ReplyBuilding, NotFoundClosesTheConnection) {
  auto r = One([](const HttpRequest&, HttpResponse& res) {
    res.status = 404;
    res.SetContentText("gone");
  }, "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Header("Connection"), "close");
}

TEST(ReplyBuilding, KeepAliveAnswersPipelinedRequestsInOrder) {
  int n = 0;
  auto replies = ParseReplies(ExchangeRaw([&n](const HttpRequest& req, HttpResponse& res) {
    res.SetContentText(req.document + std::to_string(++n));
  }, "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].body, "/a1");
  EXPECT_EQ(replies[1].body, "/b2");
}

TEST(ReplyBuilding, FilesAreSentByteForByteWithTheDefaultType) {
  char path[] = "/tmp/lsfileXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // CR, LF, 0x1A, NUL and 0xFF would show any text handling of the file's bytes.
  const std::string bytes("\x89PNG\r\n\x1a\n\0\xff", 10);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), 10);
  close(fd);
  const std::string file = path;
  auto handler = [&file](const HttpRequest&, HttpResponse& res) {
    res.contentFile = file;
    res.hasContent = true;
  };
  auto r = One(handler, "GET /f HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.body, bytes);
  // A file without a contentType gets the same default type as text.
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=ISO-8859-1");
  // HEAD reports the file's size of 10 bytes without sending it; head=true keeps the parser from
  // expecting a body.
  auto h = One(handler, "HEAD /f HTTP/1.1\r\nHost: x\r\n\r\n", true);
  EXPECT_EQ(h.Header("Content-Length"), "10");
  unlink(path);
  // After unlink the file cannot be opened, so the reply becomes a 500 carrying that failure.
  auto gone = One(handler, "GET /f HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(gone.status, 500);
  EXPECT_NE(gone.body.find("Cannot open file"), std::string::npos);
}

TEST(ReplyBuilding, HeadIsGetWithoutTheBody) {
  auto handler = [](const HttpRequest& req, HttpResponse& res) {
    res.SetContentText("body of " + req.method);
  };
  const std::string raw = ExchangeRaw(handler, "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = ParseReplies(raw, true);
  ASSERT_EQ(r.size(), 1u);
  // 12 is the length of "body of HEAD": the handler runs as for GET and only the body is left out.
  EXPECT_EQ(r[0].Header("Content-Length"), "12");
  EXPECT_EQ(raw.substr(raw.size() - 4), "\r\n\r\n");  // nothing after the header
}

TEST(ReplyBuilding, OtherMethodsAreNotRoutedAndGet405ButAtTheLicenceEndpoint) {
  struct Case {
    const char* target;
    int status;
    const char* allow;
  };
  // The console says what it takes; client installations keep the empty 200.
  for (const Case& c : {Case{"/", 405, "GET, HEAD, POST"}, Case{"/users.html", 405, "GET, HEAD, POST"},
                        Case{"//users.html?id=1", 405, "GET, HEAD, POST"},
                        Case{"/api/v1/licenses", 405, "GET, HEAD"},
                        Case{"/getlicense.html", 200, "<absent>"},
                        Case{"/getlicense.html?PARAMETER=x", 200, "<absent>"}}) {
    // "get" in lower case is another unknown method, since methods are case-sensitive.
    for (const char* method : {"PUT", "DELETE", "OPTIONS", "PATCH", "BREW", "get"}) {
      Recorder rec;
      auto r = One(rec.Handler(), std::string(method) + " " + c.target +
                                      " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
      // None of these methods reaches the handler.
      EXPECT_EQ(rec.calls, 0) << method << " " << c.target;
      EXPECT_EQ(r.status, c.status) << method << " " << c.target;
      // Console documents list GET, HEAD and POST in Allow; /api/v1/licenses lists GET and HEAD;
      // the licence endpoint, with or without a query, gets no Allow at all.
      EXPECT_EQ(r.Header("Allow"), c.allow) << method << " " << c.target;
      if (c.status == 200) {
        EXPECT_EQ(r.Header("Content-Length"), "0") << method;
        EXPECT_EQ(r.body, "") << method;
      } else {
        EXPECT_NE(r.body, "") << method << " " << c.target;
      }
    }
  }
}

TEST(Limits, AnIncompleteRequestIsNotAnsweredYet) {
  // A connection waits for the rest (until its deadline); nothing is routed.
  Recorder rec;
  // Header fields without the closing blank line.
  EXPECT_EQ(ExchangeRaw(rec.Handler(), "GET /index.html HTTP/1.1\r\nHost: x\r\n"), "");
  // The form request is 128 bytes, so cutting it at 120 leaves its body 8 bytes short.
  EXPECT_EQ(ExchangeRaw(rec.Handler(), Form("/login.html", "username=a&password=b").substr(0, 120)), "");
  const std::string chunked =
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nabc";
  // A chunk announced as 8 bytes with only 3 of them sent.
  EXPECT_EQ(ExchangeRaw(rec.Handler(), chunked), "");
  // A last chunk without the CRLF that ends the chunked body.
  EXPECT_EQ(ExchangeRaw(rec.Handler(), chunked.substr(0, chunked.find("8\r\n")) + "0\r\n"), "");
  EXPECT_EQ(rec.calls, 0);
}

TEST(Limits, LongTargetsReachTheLicenceEndpointOnly) {
  Recorder rec;
  const std::string digits(81920, '7');
  // An 81,920-digit target is within the licence endpoint's limit, so it is served and the handler
  // gets the whole parameter.
  auto served = One(rec.Handler(), "GET /getlicense.html?PARAMETER=" + digits + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(rec.calls, 1);
  EXPECT_EQ(rec.seen.Param("PARAMETER"), digits);
  // Past the target limit: the endpoint's empty reply without the handler,
  // for GET, HEAD and POST alike; any other document gets 431.
  const std::string huge(200 * 1024, '7');
  for (const char* method : {"GET", "HEAD", "POST"}) {
    // Past the endpoint's limit: the empty 200 without Content-Type, and the handler is not
    // called.
    auto r = One(rec.Handler(), std::string(method) + " /getlicense.html?PARAMETER=" + huge +
                                    " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, "") << method;
    EXPECT_EQ(r.Header("Content-Type"), "<absent>") << method;
  }
  EXPECT_EQ(One(rec.Handler(), "GET /index.html?x=" + huge + " HTTP/1.1\r\nHost: x\r\n\r\n").status, 431);
  // A document that only begins with the endpoint's name is not the endpoint, so it gets 431.
  EXPECT_EQ(One(rec.Handler(), "GET /getlicense.htmlx?x=" + huge + " HTTP/1.1\r\nHost: x\r\n\r\n").status, 431);
  // A long target does not lend its room to the header fields.
  auto fields = One(rec.Handler(), "GET /getlicense.html?PARAMETER=1 HTTP/1.1\r\nHost: x\r\nX-Big: " +
                                       std::string(9000, 'a') + "\r\n\r\n");
  // The 9000-byte field is refused even on the licence endpoint, and calls stays at the 1 of the
  // first request.
  EXPECT_EQ(fields.status, 431);
  EXPECT_EQ(rec.calls, 1);
}

// A request whose body length the server would have to guess is refused, so
// its body is never read as a request of its own.
struct FramingCase {
  const char* name;
  std::string fields;  // header fields after Host
  bool accepted;
};

class Framing : public testing::TestWithParam<FramingCase> {};

TEST_P(Framing, OnlyOneChunkedCodingIsTrusted) {
  const auto& c = GetParam();
  // The body is a whole chunked body that hides a second request; taken as
  // no body, its bytes would reach the handler as "GET /smuggled".
  const std::string raw = "POST /p HTTP/1.1\r\nHost: x\r\n" + c.fields +
                          "Content-Type: application/x-www-form-urlencoded\r\n\r\n"
                          "3\r\nv=1\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  Recorder rec;
  // The chunked body is "v=1" followed by the last chunk; if framing is accepted, the GET after it
  // is read as a second request.
  const auto replies = ParseReplies(ExchangeRaw(rec.Handler(), raw));
  ASSERT_FALSE(replies.empty());
  if (c.accepted) {
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_EQ(rec.calls, 2);
    // Accepted: two replies, and the second request really reached the handler.
    EXPECT_EQ(rec.seen.document, "/smuggled");
  } else {
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 400);
    // Refused: one 400, and the connection closes, so the trailing bytes are never parsed.
    EXPECT_EQ(replies[0].Header("Connection"), "close");
    EXPECT_EQ(rec.calls, 0);
  }
}

// Only one Transfer-Encoding field whose whole value is chunked, in any letter case, is accepted;
// a list, another coding, an empty or quoted value, a repeated field or a Content-Length beside it
// is refused.
INSTANTIATE_TEST_SUITE_P(
    TransferEncoding, Framing,
    testing::Values(
        FramingCase{"Chunked", "Transfer-Encoding: chunked\r\n", true},
        FramingCase{"ChunkedUpperCase", "Transfer-Encoding: CHUNKED\r\n", true},
        FramingCase{"ChunkedThenIdentity", "Transfer-Encoding: chunked, identity\r\n", false},
        FramingCase{"IdentityThenChunked", "Transfer-Encoding: identity, chunked\r\n", false},
        FramingCase{"GzipChunked", "Transfer-Encoding: gzip, chunked\r\n", false},
        FramingCase{"Identity", "Transfer-Encoding: identity\r\n", false},
        FramingCase{"Empty", "Transfer-Encoding: \r\n", false},
        FramingCase{"TwoFields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
                    false},
        FramingCase{"WithContentLength", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n",
                    false},
        FramingCase{"Quoted", "Transfer-Encoding: \"chunked\"\r\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Chunked coding is refused in an HTTP/1.0 request with 400 and never reaches the handler.
TEST(Framing, ChunkedInAnHttp10RequestIsRefused) {
  Recorder rec;
  auto r = One(rec.Handler(),
               "POST /p HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nv=1\r\n0\r\n\r\n");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(rec.calls, 0);
}

TEST(Limits, OversizedHeaderOrBodyOrGarbageGetAnErrorReply) {
  Recorder rec;
  // 9000 bytes in one field exceed the header limit.
  auto big = One(rec.Handler(), "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n");
  EXPECT_EQ(big.status, 431);
  // A Content-Length one byte over 1 MiB is refused from the header alone, before any body
  // arrives.
  auto body = One(rec.Handler(), "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n");
  EXPECT_EQ(body.status, 413);
  auto garbage = One(rec.Handler(), "\x01\x02 nonsense\r\n\r\n");
  EXPECT_EQ(garbage.status, 400);
  EXPECT_EQ(rec.calls, 0);
  // Exactly at the body limit is fine.
  One(rec.Handler(), Form("/", "v=" + std::string(1024 * 1024 - 2, 'x')));
  // "v=" plus 1 MiB minus 2 bytes makes a body of exactly 1 MiB, which is read.
  EXPECT_EQ(rec.calls, 1);
  EXPECT_EQ(rec.seen.Param("v").size(), 1024u * 1024 - 2);
}

}  // namespace
}  // namespace ls::server

namespace ls::server {
namespace {

// Beast keeps a field's offsets in 16 bits and throws for a name or value
// of 65,534 bytes or more, which the parser's limit (fields and the long
// target together) still lets through: such fields, and many small ones,
// are refused with 431 before they reach the field store.
TEST(Limits, FieldsOf64KibOrManyFieldsGet431WithoutAThrow) {
  std::string many;
  // 3000 short fields, each small, but too many together.
  for (int i = 0; i < 3000; ++i) many += "X-F" + std::to_string(i) + ": v\r\n";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"value of 65,534 bytes", "X-Big: " + std::string(65534, 'a') + "\r\n"},
      {"value of 100 KiB", "X-Big: " + std::string(100 * 1024, 'a') + "\r\n"},
      {"name of 65,534 bytes", std::string(65534, 'N') + ": v\r\n"},
      {"many small fields", many},
  };
  Recorder rec;
  for (const auto& [label, fields] : cases) {
    // Both an ordinary document and the licence endpoint, whose larger target allowance must not
    // make these fields pass.
    for (const char* target : {"/health", "/getlicense.html?PARAMETER=1"}) {
      std::string out;
      // A throw escaping ExchangeRaw fails here instead of yielding a reply.
      ASSERT_NO_THROW(out = ExchangeRaw(rec.Handler(), std::string("GET ") + target +
                                                           " HTTP/1.1\r\nHost: x\r\n" + fields +
                                                           "\r\n"))
          << label;
      const auto replies = ParseReplies(out);
      ASSERT_EQ(replies.size(), 1u) << label;
      EXPECT_EQ(replies[0].status, 431) << label << " " << target;
      EXPECT_EQ(replies[0].Header("Connection"), "close") << label;
    }
  }
  EXPECT_EQ(rec.calls, 0);
}

// RFC 9112: an HTTP/1.1 request needs exactly one Host field, a request of
// any version at most one; an empty line before the request line is ignored.
TEST(Framing, HostFieldsAndLeadingEmptyLines) {
  struct Case {
    const char* name;
    std::string raw;
    int status;
  };
  // Host is matched without regard to case, so "Host" and "host" make two; an empty Host value
  // still counts as one.
  const std::vector<Case> cases = {
      {"no Host in HTTP/1.1", "GET /a HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET /a HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n", 400},
      {"two Hosts in HTTP/1.0", "GET /a HTTP/1.0\r\nHost: x\r\nhost: y\r\n\r\n", 400},
      {"no Host in HTTP/1.0", "GET /a HTTP/1.0\r\n\r\n", 200},
      {"empty Host", "GET /a HTTP/1.1\r\nHost:\r\n\r\n", 200},
      {"an empty line first", "\r\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n", 200},
      {"three empty lines first", "\r\n\r\n\r\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    Recorder rec;
    const auto r = One(rec.Handler(), c.raw);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(rec.calls, c.status == 200 ? 1 : 0) << c.name;
  }
  // Between pipelined requests too.
  Recorder rec;
  // The form body ends at its Content-Length, so the extra CRLF is an empty line before the second
  // request and is skipped.
  const auto replies = ParseReplies(ExchangeRaw(
      rec.Handler(), Form("/a", "v=1") + "\r\n" + "GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1].status, 200);
  EXPECT_EQ(rec.seen.document, "/b");
}

TEST(ReplyBuilding, AFieldBeastCannotHoldBecomesThe500Reply) {
  const RequestHandler handler = [](const HttpRequest&, HttpResponse& response) {
    // A 70,000-byte value is beyond what a field can hold.
    response.headers.emplace_back("X-Long", std::string(70000, 'a'));
    response.SetContentText("page");
  };
  std::string out;
  ASSERT_NO_THROW(out = ExchangeRaw(handler, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto replies = ParseReplies(out);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 500);
  // The 500 replaces the handler's reply whole and carries none of its fields.
  EXPECT_EQ(replies[0].Header("X-Long"), "<absent>");
  EXPECT_NE(replies[0].body.find("The reply could not be built"), std::string::npos)
      << replies[0].body;
}

TEST(ReplyBuilding, AFailureMessageWithANulIsSentWhole) {
  const RequestHandler handler = [](const HttpRequest& request, HttpResponse&) {
    throw Error("'" + request.Param("id") + "' is not a valid integer value");
  };
  // %00 decodes to a NUL inside the parameter that the message quotes.
  const auto r = One(handler, "GET /a?id=%00x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 500);
  // The expected body is built with the NUL inside, so a body cut at the NUL would fail.
  EXPECT_EQ(r.body, std::string("'") + '\0' + "x' is not a valid integer value");
}

}  // namespace
}  // namespace ls::server
