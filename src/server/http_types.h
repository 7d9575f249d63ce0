#pragma once
// The request and response that handlers see: plain data, no Beast types, so
// handlers are testable without sockets.
#include <functional>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel_token.h"

namespace ls::server {

struct HttpRequest {
  std::string method;    // "GET", "HEAD", "POST", ...
  std::string document;  // the decoded path without the query
  // Decoded name=value pairs: urlencoded body first, then the query.
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<std::pair<std::string, std::string>> cookies;  // in request order
  std::string authorization;  // the Authorization header field, as sent
  // The peer's IP address ("127.0.0.1", "::1"; IPv4 peers of the dual-stack
  // socket in IPv4 form) and whether it is a loopback address. Empty and
  // false where no socket is behind the request (tests, the fuzz target).
  std::string peerAddress;
  bool peerLoopback = false;
  // How many of params, from the first, came from the body.
  size_t bodyParamCount = 0;
  // The header fields the pages look at (Host, Origin, Referer,
  // Sec-Fetch-Site), as sent; names in lower case.
  std::vector<std::pair<std::string, std::string>> headers;
  bool secure = false;  // arrived over HTTPS
  // The local address the connection came to (IPv4 in IPv4 form), and the
  // request target as sent ("/licenses.html?x=1"): what a redirect to HTTPS
  // keeps.
  std::string localAddress;
  std::string target;

  // The first parameter of that name, compared without regard to case; "" if absent.
  std::string Param(std::string_view name) const;
  bool HasParam(std::string_view name) const;
  // The first cookie of that name, compared without regard to case.
  std::optional<std::string> Cookie(std::string_view name) const;
  // The first body parameter of that name; "" if the body has none.
  std::string BodyParam(std::string_view name) const;
  // A header field of those kept (name in lower case); nullopt if absent.
  std::optional<std::string> Header(std::string_view name) const;
};

struct ResponseCookie {
  std::string name, value;
  std::string path = "/";
  bool httpOnly = true;
  bool sameSiteStrict = true;
  int maxAge = -1;  // seconds; -1: none (a cookie of the browser session)
};

struct HttpResponse;
// Takes the finished response of a deferred reply (see HttpResponse::deferred).
using ReplySink = std::function<void(HttpResponse)>;

struct HttpResponse {
  int status = 200;
  // Empty contentType with content: "text/html; charset=ISO-8859-1".
  std::string contentType;
  std::string charset;      // "UTF-8" for .css/.js; empty: ISO-8859-1 for text types
  std::string contentText;  // UTF-8 inside; encoded to the charset on send
  // contentText already holds the bytes to send (EncodeContent ran).
  bool contentEncoded = false;
  bool hasContent = false;  // false: an empty reply with no content type
  std::string contentFile;  // a file streamed byte for byte instead of the text
  // The device and file of contentFile as it was checked: a file found there
  // that is another one is not sent.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> contentFileIdentity;
  // Bytes sent as they are instead of the text, shared with the file cache.
  std::shared_ptr<const std::string> sharedContent;
  std::string location;     // set with status 302
  std::string cacheControl;
  bool closeConnection = false;
  // The connection is closed without any reply (a deferred reply that the
  // server, stopping, could no longer take on): the client sees a closed
  // connection and asks again, as when it came after the listener stopped,
  // instead of an answer it would believe.
  bool noReply = false;
  std::vector<ResponseCookie> cookies;
  // Set by a handler whose reply is finished later, on another thread: the
  // server calls it once with a sink and sends nothing until the sink gets
  // the finished response (called once, on any thread). Everything else in
  // this response is then ignored.
  std::function<void(ReplySink)> deferred;
  // With deferred: cancelled by the server when the client closes its
  // connection before the reply, so the work is dropped or broken off.
  std::shared_ptr<CancelToken> cancel;
  std::vector<std::pair<std::string, std::string>> headers;  // further fields
  // Set by a handler whose body is made piece by piece (an export of a
  // million rows): then the head goes out at once (chunked; to an HTTP/1.0
  // client without a length, ended by the close) and the server calls this
  // for each next piece once the one before was written, so no more than a
  // piece is held. The callee gives the sink (on any thread) the piece, an
  // empty piece at the end, or ok false to break the reply off (the
  // connection closes). The content fields are ignored then.
  using PieceSink = std::function<void(std::string piece, bool ok)>;
  std::function<void(PieceSink)> pieces;
  // The reply goes out only after this wait (a throttled sign-in); the
  // connection waits on a timer, no thread.
  std::chrono::milliseconds delay{0};

  void SetContentText(std::string text) {
    contentText = std::move(text);
    sharedContent.reset();
    hasContent = true;
    contentEncoded = false;
  }
  // Encodes contentText to the reply's character set now rather than on
  // send: a big page built on another thread is encoded there too, so the
  // connection's thread (which serves other connections) only sends it.
  void EncodeContent();
  void SetSharedContent(std::shared_ptr<const std::string> bytes) {
    contentText.clear();
    sharedContent = std::move(bytes);
    hasContent = true;
    contentEncoded = true;
  }
  void Redirect(std::string path) {
    status = 302;
    location = std::move(path);
  }
  // A cookie set twice in one reply (the gate's renewal, then sign-out's
  // empty one) is sent once, with the value set last.
  void AddCookie(std::string name, std::string value) {
    std::erase_if(cookies, [&name](const ResponseCookie& c) { return c.name == name; });
    ResponseCookie c;
    c.name = std::move(name);
    c.value = std::move(value);
    cookies.push_back(std::move(c));
  }
};

// "text/..." (letter case ignored): a type that goes out in a character set.
bool IsTextType(std::string_view type);
// The bytes contentText goes out as: UTF-8 text as it is, the default and
// text types without a charset as ISO-8859-1 (characters it lacks as
// numeric character references), other types as they are.
std::string EncodedContent(const HttpResponse& response);

}  // namespace ls::server
