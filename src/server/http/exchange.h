#pragma once
// Between Beast's messages and our HttpRequest/HttpResponse. Internal to
// src/server/http: Beast types appear here.
#include <boost/beast/http.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "server/http/http_server.h"

namespace ls::server::http_detail {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;

// A body of bytes shared with the file cache: sent without a copy.
struct SharedBody {
  using value_type = std::shared_ptr<const std::string>;
  static std::uint64_t size(const value_type& bytes) { return bytes ? bytes->size() : 0; }
  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;
    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& bytes) : bytes_(bytes) {}
    void init(boost::system::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::system::error_code& ec) {
      ec = {};
      if (!bytes_ || bytes_->empty()) return boost::none;
      return {{const_buffers_type(bytes_->data(), bytes_->size()), false}};
    }

   private:
    const value_type& bytes_;
  };
};

struct Reply {
  std::variant<http::response<http::string_body>, http::response<http::empty_body>,
               http::response<http::file_body>, http::response<SharedBody>>
      message;
  bool close = false;
};

// The status line and header fields of a message, as Beast's serializer
// writes them: a whole reply goes out as this and its body in one write,
// without the serializer's buffer sequences.
std::string SerializedHead(const http::response_header<>& header);
// The body bytes of a message held in memory (empty for empty_body).
boost::asio::const_buffer BodyBuffer(const http::response<http::string_body>& m);
boost::asio::const_buffer BodyBuffer(const http::response<http::empty_body>& m);
boost::asio::const_buffer BodyBuffer(const http::response<SharedBody>& m);

// The decoded document, parameters (body first, then query), cookies and
// the Authorization field.
HttpRequest ToHttpRequest(const Request& request);

// Who is at the other end of a connection, and whether it came over TLS.
struct Peer {
  std::string address;
  bool loopback = false;
  bool tls = false;
  std::string localAddress;  // ours, the address the peer connected to
};

// Parameters of a query string or urlencoded body, in order, decoded.
void AppendParams(std::string_view encoded,
                  std::vector<std::pair<std::string, std::string>>& out);
// The same through Boost.URL alone, for any text (AppendParams takes the
// plain kind itself, in one pass).
void AppendParamsStrict(std::string_view encoded,
                        std::vector<std::pair<std::string, std::string>>& out);
// The decoded document of a request target (UTF-8, or Windows-1252 taken
// as such) into document; returns the target's encoded query, a view into
// target. SplitTargetStrict: the same through Boost.URL alone.
std::string_view SplitTarget(std::string_view target, std::string& document);
std::string_view SplitTargetStrict(std::string_view target, std::string& document);
// Cookies of one Cookie header field, in order.
void AppendCookies(std::string_view header,
                   std::vector<std::pair<std::string, std::string>>& out);
// A Set-Cookie value: "Name=value; Path=/; HttpOnly; SameSite=Strict", with
// "; Secure" when secure.
std::string FormatCookie(const ResponseCookie& cookie, bool secure = false);

// The handler's response to one parsed request: methods other than GET,
// HEAD and POST get an empty 200; the handler's failure becomes the 500
// reply. It may be deferred (HttpResponse::deferred).
HttpResponse Respond(const RequestHandler& handler, const Request& request, const Peer& peer = {});
// Starts a deferred response; the sink gets the finished response, or the
// 500 reply when starting it failed.
void StartDeferred(HttpResponse& response, ReplySink sink);
// The whole answer, a deferred response waited for.
Reply Answer(const RequestHandler& handler, const Request& request, const Peer& peer = {});
// A reply over TLS gets a non-empty hsts: the Strict-Transport-Security
// value, and every cookie marked Secure. Empty: a plain HTTP reply.
//
// The reply of a request that could not be read (400, 413, 431); closes.
Reply ErrorReply(http::status status, unsigned version, std::string_view hsts = {});
// Beast's own limit for a header: the fields' limit and the target's together.
std::uint32_t ParserHeaderLimit(const HttpLimits& limits);

// Beast's request parser that keeps the fields' limit while it reads them,
// before a field reaches Beast's field store: the parser's own limit leaves
// room for the long target, and a field name or value of 64 KiB or more
// there (Beast keeps its offsets in 16 bits) would throw out of the parser.
// A field over the limit ends the read with http::error::header_limit and
// FieldsTooLarge(); the request line is parsed then.
class RequestParser : public http::request_parser<http::string_body> {
 public:
  explicit RequestParser(const HttpLimits& limits);
  bool FieldsTooLarge() const { return fieldsTooLarge_; }

 private:
  void on_field_impl(http::field name, boost::beast::string_view nameString,
                     boost::beast::string_view value, boost::system::error_code& ec) override;

  std::size_t headerLimit_;
  std::size_t fieldBytes_ = 0;
  bool fieldsTooLarge_ = false;
};
// The request line of a parsed header, as the reply to an oversized one reads it.
std::string RequestLine(const http::request_header<>& header);
// Whether a parsed header keeps the separate limits of the fields and the target.
bool WithinHeaderLimits(const http::request_header<>& header, const HttpLimits& limits);
// The reply to a request over the header limits, from its request line (and
// as much after it as was read): a target over its limit for the long-target
// document gets the empty 200 of a parameter that does not decode, anything
// else 431. Closes.
Reply OversizedHeaderReply(std::string_view start, const HttpLimits& limits,
                           std::string_view hsts = {});
// The status that answers a failed read, or nullopt when the connection is
// just closed (the peer went away, the deadline passed).
std::optional<http::status> ReadFailureStatus(const boost::system::error_code& ec);
// False when the request's framing cannot be trusted: a Transfer-Encoding
// other than exactly one "chunked" (the body length would be guessed, and
// the body read as the next request), beside a Content-Length, or in an
// HTTP/1.0 request. Such a request is answered 400 and the connection closed.
bool TrustedFraming(const http::request_header<>& header);
// False when the Host fields break HTTP/1.1's rule: none in an HTTP/1.1
// request, or more than one in any request. Answered 400, closed.
bool HostFieldsValid(const http::request_header<>& header);
// Takes the empty lines (CRLF) that may come before a request line out of
// the front of bytes; returns how many bytes they were.
std::size_t LeadingEmptyLines(std::string_view bytes);
// The head of a reply whose body comes in pieces (HttpResponse::pieces):
// chunked for HTTP/1.1; close is set when the connection ends after it (an
// HTTP/1.0 client, or no keep-alive).
std::string PiecesHead(const HttpResponse& response, unsigned version, bool keepAlive,
                       std::string_view hsts, bool& close);
// Builds the wire message from the handler's response.
Reply BuildReply(const HttpResponse& response, unsigned version, bool keepAlive, bool head,
                 std::string_view hsts = {});
// The same, taking over content that is already encoded (contentEncoded)
// instead of copying it: a page of many megabytes.
Reply BuildReply(HttpResponse&& response, unsigned version, bool keepAlive, bool head,
                 std::string_view hsts = {});

}  // namespace ls::server::http_detail
