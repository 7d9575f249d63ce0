// The head a connection writes for a reply held in memory must be the very
// bytes Beast's own serializer makes of the same message.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "server/http/exchange.h"

namespace ls::server {
namespace {

namespace http = http_detail::http;
using http_detail::SplitTarget;
using http_detail::SplitTargetStrict;

// Drives Beast's serializer to completion, appending every buffer it offers and consuming all of
// it. The result is the full head and body as Beast would write them, and any error stops the loop
// and fails the test.
template <class Message>
std::string BeastBytes(Message& message) {
  http::serializer<false, typename Message::body_type, typename Message::fields_type> sr(message);
  std::string out;
  boost::beast::error_code ec;
  do {
    sr.next(ec, [&](boost::beast::error_code& nec, const auto& buffers) {
      // The error is cleared, so next reports only the serializer's own failures.
      nec = {};
      for (const auto b : boost::beast::buffers_range_ref(buffers))
        out.append(static_cast<const char*>(b.data()), b.size());
      sr.consume(boost::beast::buffer_bytes(buffers));
    });
  } while (!ec && !sr.is_done());
  EXPECT_FALSE(ec) << ec.message();
  return out;
}

// version is 10 or 11 for HTTP/1.0 or 1.1, head marks a reply to HEAD, and a non-empty hsts is
// handed to BuildReply, as in the OverTls case.
struct WireCase {
  const char* name;
  HttpResponse response;
  unsigned version;
  bool keepAlive, head;
  std::string hsts;
};

HttpResponse Text(int status, std::string text) {
  HttpResponse r;
  r.status = status;
  r.SetContentText(std::move(text));
  return r;
}

TEST(WireHead, IsWhatBeastsSerializerWrites) {
  HttpResponse withCookies = Text(200, "<p>caf\xC3\xA9</p>");
  withCookies.cacheControl = "no-cache";
  withCookies.AddCookie("LoginName", "a b;c");
  withCookies.AddCookie("SessionToken", "0123");
  withCookies.headers.emplace_back("X-Extra", "1");
  HttpResponse redirect;
  redirect.Redirect("/login.html");
  HttpResponse shared;
  // The explicit length of 9 keeps the embedded NUL in the shared bytes.
  shared.SetSharedContent(std::make_shared<const std::string>("PNG\0bytes", 9));
  HttpResponse css;
  css.contentType = "text/css";
  css.charset = "UTF-8";
  css.SetSharedContent(std::make_shared<const std::string>("body{}"));
  HttpResponse odd = Text(299, "odd status");
  const WireCase cases[] = {
      {"TextWithCookiesAndHeaders", withCookies, 11, true, false, ""},
      {"OverTls", withCookies, 11, true, false, "max-age=31536000"},
      {"Closing", Text(404, "missing"), 11, true, false, ""},
      {"Http10KeptAlive", Text(200, "x"), 10, true, false, ""},
      {"Http10Closing", Text(200, "x"), 10, false, false, ""},
      {"Head", Text(200, "not sent"), 11, true, true, ""},
      {"Redirect", redirect, 11, true, false, ""},
      {"EmptyBody", HttpResponse{}, 11, true, false, ""},
      {"SharedBytes", shared, 11, true, false, ""},
      {"SharedBytesHead", shared, 11, true, true, ""},
      {"SharedText", css, 11, false, false, ""},
      {"UnknownStatus", odd, 11, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = http_detail::BuildReply(c.response, c.version, c.keepAlive, c.head, c.hsts);
    std::visit(
        [](auto& m) {
          using Message = std::decay_t<decltype(m)>;
          // A file_body alternative would mean a file reply, which no in-memory case may produce.
          // For every other alternative, the SerializedHead of the header followed by BodyBuffer's
          // bytes must equal Beast's output exactly.
          if constexpr (!std::is_same_v<Message, http::response<http::file_body>>) {
            const auto body = http_detail::BodyBuffer(m);
            const std::string ours =
                http_detail::SerializedHead(m.base()) +
                std::string(static_cast<const char*>(body.data()), body.size());
            EXPECT_EQ(ours, BeastBytes(m));
          } else {
            ADD_FAILURE() << "a reply in memory became a file reply";
          }
        },
        reply.message);
  }
}

// The one-pass reading of plain targets and parameters must agree with
// Boost.URL's on every target, plain or not: random targets from the
// characters that matter (escapes whole and broken, '+', '&', '=', '?',
// characters a URI may not hold, UTF-8 and Windows-1252 bytes).
TEST(WireTarget, OnePassReadingAgreesWithBoostUrl) {
  // The pieces include whole, lowercase and broken escapes, reserved separators, characters a URI
  // may not hold, and raw UTF-8 and single-byte text, so that random joins hit the cases where the
  // two readings could disagree.
  const std::vector<std::string> pieces = {
      "a", "Z", "0", "9", "-", ".", "_", "~", "!", "$", "&", "'", "(", ")", "*", "+", ",", ";",
      "=", ":", "@", "/", "?", "%41", "%2F", "%2f", "%3D", "%26", "%2B", "%C3%A9", "%E9", "%",
      "%4", "%G1", "#", " ", "\"", "<", "[", "]", "^", "{", "|", "\xC3\xA9", "\xE9", "..",
      "getlicense.html", "PARAMETER=", "0123456789ABCDEF"};
  // A fixed seed and a fixed multiply-add step make the 20000 targets the same on every run, so
  // any failure repeats exactly.
  unsigned state = 12345;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return (state >> 16) & 0x7fff;
  };
  for (int n = 0; n < 20000; ++n) {
    // Every seventh target starts empty instead of with '/', so targets without a leading slash
    // are checked too.
    std::string target = n % 7 == 0 ? "" : "/";
    // Each target joins 0 to 11 random pieces, so the empty path and the bare "/" occur as well.
    const int length = static_cast<int>(next() % 12);
    for (int i = 0; i < length; ++i) target += pieces[next() % pieces.size()];
    std::string fastDocument, strictDocument;
    const std::string fastQuery(SplitTarget(target, fastDocument));
    const std::string strictQuery(SplitTargetStrict(target, strictDocument));
    ASSERT_EQ(fastDocument, strictDocument) << target;
    ASSERT_EQ(fastQuery, strictQuery) << target;
    std::vector<std::pair<std::string, std::string>> fast, strict;
    http_detail::AppendParams(fastQuery, fast);
    http_detail::AppendParamsStrict(strictQuery, strict);
    // The parameter lists are compared in order, so both readings must give the same names and
    // values in the same sequence, duplicates included.
    ASSERT_EQ(fast, strict) << target;
  }
}

}  // namespace
}  // namespace ls::server
