#include "server/http/exchange.h"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/params_view.hpp>
#include <iterator>

#include <array>
#include <atomic>
#include <cstdint>
#include <type_traits>
#include <future>
#include <memory>

#include "platform/platform.h"
#include "server/render.h"
#include "base/error.h"
#include "base/text.h"

namespace ls::server::http_detail {
namespace urls = boost::urls;
namespace beast = boost::beast;

namespace {

constexpr std::string_view kDefaultContentType = "text/html; charset=ISO-8859-1";

// Request text is taken as UTF-8; what is not valid UTF-8 as Windows-1252,
// the code page a browser sends for a form without accept-charset, and the
// one stored digests were made in ("\x80" is the euro sign).
std::string AsText(std::string_view bytes) {
  return IsValidUtf8(bytes) ? std::string(bytes) : Cp1252ToUtf8(bytes);
}

// Boost.URL's string_view, from ours with its length (never through strlen).
urls::string_view Bsv(std::string_view s) { return urls::string_view(s.data(), s.size()); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// For what Boost.URL refuses (raw blanks, stray "%"): "%XX" decoded, every
// other byte kept as it is.
std::string LenientDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      const int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plusAsSpace && c == '+') ? ' ' : c;
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsHttpUrl(std::string_view target) {
  return (target.size() > 7 && AsciiIEquals(target.substr(0, 7), "http://")) ||
         (target.size() > 8 && AsciiIEquals(target.substr(0, 8), "https://"));
}

bool IsCookieOctet(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x2B && c != 0x25) || (c >= 0x2D && c <= 0x3A) ||
         (c >= 0x3C && c <= 0x5B) || (c >= 0x5D && c <= 0x7E);
}

// Header values never carry a line break or NUL from a handler.
std::string HeaderSafe(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '\r' && c != '\n' && c != '\0') out += c;
  return out;
}

std::string ContentTypeOf(const HttpResponse& r) {
  if (r.contentType.empty()) return std::string(kDefaultContentType);
  if (!r.charset.empty()) return HeaderSafe(r.contentType + "; charset=" + r.charset);
  if (IsTextType(r.contentType)) return HeaderSafe(r.contentType + "; charset=ISO-8859-1");
  return HeaderSafe(r.contentType);
}

template <class Message>
void SetCommonFields(Message& m, const HttpResponse& r, unsigned status, unsigned version,
                     bool close, std::string_view hsts) {
  m.version(version);
  m.result(status);
  m.keep_alive(!close);
  if (!r.cacheControl.empty()) m.set(http::field::cache_control, HeaderSafe(r.cacheControl));
  if (status >= 300 && status < 400 && !r.location.empty())
    m.set(http::field::location, HeaderSafe(r.location));
  const bool tls = !hsts.empty();
  for (const auto& c : r.cookies) m.insert(http::field::set_cookie, FormatCookie(c, tls));
  for (const auto& [name, value] : r.headers) m.insert(HeaderSafe(name), HeaderSafe(value));
  if (tls) m.set(http::field::strict_transport_security, HeaderSafe(hsts));
}

}  // namespace

namespace {

// What RFC 3986 allows in a path (with '/') and a query (with '/' and '?'):
// unreserved, sub-delims, ':' and '@', and "%XX" escapes.
bool IsPlainUriChar(unsigned char c) {
  static constexpr auto kTable = [] {
    std::array<bool, 256> t{};
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (char c : std::string_view("-._~!$&'()*+,;=:@/")) t[static_cast<unsigned char>(c)] = true;
    return t;
  }();
  return kTable[c];
}

// True when every byte is one of those (and '?' where allowed) and every
// '%' starts a whole escape: text Boost.URL takes as it stands, and which
// "%XX" decoding then reads exactly as Boost.URL does.
bool IsPlainUriText(std::string_view s, bool query) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      if (HexDigit(s[i + 1]) < 0 || HexDigit(s[i + 2]) < 0) return false;
      i += 2;
      continue;
    }
    if (!IsPlainUriChar(c) && !(query && c == '?')) return false;
  }
  return true;
}

// Splits "a=1&b=2" at '&' and the first '=', decoding each part; empty
// parts are skipped ("a=1&&b=2").
void SplitParams(std::string_view encoded, std::vector<std::pair<std::string, std::string>>& out) {
  size_t from = 0;
  while (from <= encoded.size()) {
    size_t amp = encoded.find('&', from);
    if (amp == std::string_view::npos) amp = encoded.size();
    std::string_view piece = encoded.substr(from, amp - from);
    if (!piece.empty()) {
      const size_t eq = piece.find('=');
      std::string_view key = piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      out.emplace_back(AsText(LenientDecode(key, true)), AsText(LenientDecode(value, true)));
    }
    from = amp + 1;
  }
}

}  // namespace

void AppendParams(std::string_view encoded,
                  std::vector<std::pair<std::string, std::string>>& out) {
  if (encoded.empty()) return;
  // The common case (a licence request's hex digits, a form's fields) in one
  // pass; the same result as Boost.URL's, which a unit test compares.
  if (IsPlainUriText(encoded, true)) return SplitParams(encoded, out);
  AppendParamsStrict(encoded, out);
}

void AppendParamsStrict(std::string_view encoded,
                        std::vector<std::pair<std::string, std::string>>& out) {
  if (encoded.empty()) return;
  // Boost.URL 1.81's parse_query measures its input with strlen on the way:
  // hand it a NUL-terminated copy (an embedded NUL fails the grammar).
  const std::string owned(encoded);
  if (urls::parse_query(Bsv(owned))) {
    urls::encoding_opts opt;
    opt.space_as_plus = true;
    for (const auto& p : urls::params_view(Bsv(owned), opt)) {
      if (p.key.empty() && !p.has_value) continue;  // "a=1&&b=2"
      out.emplace_back(AsText(p.key), AsText(p.value));
    }
    return;
  }
  SplitParams(encoded, out);
}

void AppendCookies(std::string_view header,
                   std::vector<std::pair<std::string, std::string>>& out) {
  size_t from = 0;
  while (from <= header.size()) {
    size_t semi = header.find(';', from);
    if (semi == std::string_view::npos) semi = header.size();
    std::string_view piece = Trim(header.substr(from, semi - from));
    from = semi + 1;
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = Trim(piece.substr(0, eq));
    std::string_view value = Trim(piece.substr(eq + 1));
    if (name.empty()) continue;
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    // Our own cookie values are percent-encoded (FormatCookie).
    out.emplace_back(AsText(name), AsText(LenientDecode(value, false)));
  }
}

std::string FormatCookie(const ResponseCookie& cookie, bool secure) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s = HeaderSafe(cookie.name);
  s += '=';
  // A user name may hold blanks, ";" or non-ASCII letters: percent-encode
  // everything a cookie value may not carry, so the cookie stays one cookie.
  for (unsigned char c : cookie.value) {
    if (IsCookieOctet(c)) {
      s += static_cast<char>(c);
    } else {
      s += '%';
      s += kHex[c >> 4];
      s += kHex[c & 15];
    }
  }
  if (!cookie.path.empty()) s += "; Path=" + HeaderSafe(cookie.path);
  if (cookie.maxAge >= 0) s += "; Max-Age=" + std::to_string(cookie.maxAge);
  if (cookie.httpOnly) s += "; HttpOnly";
  if (cookie.sameSiteStrict) s += "; SameSite=Strict";
  if (secure) s += "; Secure";
  return s;
}

std::string_view SplitTarget(std::string_view target, std::string& document) {
  // "/path?query" of plain characters, the form every page and licence
  // request has: one pass, the result Boost.URL gives (a unit test compares).
  if (!target.empty() && target.front() == '/') {
    const size_t q = target.find('?');
    const std::string_view path = target.substr(0, q);
    const std::string_view query =
        q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    if (IsPlainUriText(path, false) && IsPlainUriText(query, true)) {
      document = AsText(LenientDecode(path, false));
      return query;
    }
  }
  return SplitTargetStrict(target, document);
}

std::string_view SplitTargetStrict(std::string_view target, std::string& document) {
  std::string_view query;
  auto url = urls::parse_origin_form(Bsv(target));
  // The absolute form ("http://host/path") only as HTTP sends it; other
  // schemes would be no documents of ours anyway.
  if (!url && IsHttpUrl(target)) url = urls::parse_absolute_uri(Bsv(target));
  if (url) {
    document = url->path();
    if (document.empty()) document = "/";
    query = std::string_view(url->encoded_query().data(), url->encoded_query().size());
  } else {
    const size_t q = target.find('?');
    document = LenientDecode(target.substr(0, q), false);
    if (q != std::string_view::npos) query = target.substr(q + 1);
  }
  document = AsText(document);
  return query;
}

HttpRequest ToHttpRequest(const Request& request) {
  HttpRequest out;
  out.method = std::string(request.method_string());
  out.target.assign(request.target().data(), request.target().size());
  const std::string_view query = SplitTarget(out.target, out.document);

  // Body parameters come before those of the query.
  const auto type = request[http::field::content_type];
  std::string_view media(type.data(), type.size());
  media = Trim(media.substr(0, media.find(';')));
  if (AsciiIEquals(media, "application/x-www-form-urlencoded"))
    AppendParams(request.body(), out.params);
  out.bodyParamCount = out.params.size();
  AppendParams(query, out.params);

  for (const auto field : {http::field::host, http::field::origin, http::field::referer}) {
    const auto it = request.find(field);
    if (it != request.end())
      out.headers.emplace_back(AsciiLower(it->name_string()), std::string(it->value()));
  }
  if (const auto it = request.find("Sec-Fetch-Site"); it != request.end())
    out.headers.emplace_back("sec-fetch-site", std::string(it->value()));

  const auto cookies = request.equal_range(http::field::cookie);
  for (auto it = cookies.first; it != cookies.second; ++it)
    AppendCookies(std::string_view(it->value().data(), it->value().size()), out.cookies);
  const auto authorization = request[http::field::authorization];
  out.authorization.assign(authorization.data(), authorization.size());
  return out;
}

namespace {

// An open file's handle as the platform layer takes it: a descriptor here,
// a HANDLE on Windows.
template <class Handle>
std::intptr_t HandleValue(Handle handle) {
  if constexpr (std::is_pointer_v<Handle>) {
    return reinterpret_cast<std::intptr_t>(handle);
  } else {
    return static_cast<std::intptr_t>(handle);
  }
}

// A reply with content: its content type and length, and the body unless
// the request was HEAD.
template <class Body>
void SetContent(Reply& reply, const HttpResponse& response, unsigned status, unsigned version,
                bool head, std::string_view hsts, typename Body::value_type value,
                std::uint64_t size) {
  if (head) {
    http::response<http::empty_body> m;
    SetCommonFields(m, response, status, version, reply.close, hsts);
    m.set(http::field::content_type, ContentTypeOf(response));
    m.content_length(size);
    reply.message = std::move(m);
    return;
  }
  http::response<Body> m;
  SetCommonFields(m, response, status, version, reply.close, hsts);
  m.set(http::field::content_type, ContentTypeOf(response));
  m.body() = std::move(value);
  m.prepare_payload();
  reply.message = std::move(m);
}

// body: the encoded content to take over, or null to encode (copy) it here.
Reply MakeReply(const HttpResponse& response, std::string* body, unsigned version, bool keepAlive,
                bool head, std::string_view hsts) {
  Reply reply;
  reply.close = !keepAlive || response.closeConnection || response.status == 404;
  const unsigned status =
      response.status >= 100 && response.status <= 999 ? static_cast<unsigned>(response.status) : 500;

  if (!response.contentFile.empty()) {
    http::file_body::value_type file;
    beast::error_code ec;
    file.open(response.contentFile.c_str(), beast::file_mode::scan, ec);
    if (ec) {
      HttpResponse failed = response;
      failed.contentFile.clear();
      failed.status = 500;
      failed.SetContentText("Cannot open file \"" + response.contentFile + "\". " + ec.message());
      return MakeReply(failed, nullptr, version, keepAlive, head, hsts);
    }
    if (response.contentFileIdentity) {
      const platform::FileStamp opened = platform::StatOpenFile(HandleValue(file.file().native_handle()));
      if (std::make_pair(opened.device, opened.file) != *response.contentFileIdentity) {
        HttpResponse failed = response;
        failed.contentFile.clear();
        failed.contentFileIdentity.reset();
        failed.status = 500;
        failed.SetContentText("Cannot open file \"" + response.contentFile +
                              "\". It was replaced while it was being opened.");
        return MakeReply(failed, nullptr, version, keepAlive, head, hsts);
      }
    }
    const std::uint64_t size = file.size();
    SetContent<http::file_body>(reply, response, status, version, head, hsts, std::move(file), size);
    return reply;
  }
  if (response.hasContent && response.sharedContent) {
    SetContent<SharedBody>(reply, response, status, version, head, hsts, response.sharedContent,
                           response.sharedContent->size());
    return reply;
  }
  if (response.hasContent) {
    std::string bytes = body ? std::move(*body) : EncodedContent(response);
    const std::uint64_t size = bytes.size();
    SetContent<http::string_body>(reply, response, status, version, head, hsts, std::move(bytes),
                                  size);
    return reply;
  }

  // No content: no content type, length 0.
  http::response<http::empty_body> m;
  SetCommonFields(m, response, status, version, reply.close, hsts);
  m.content_length(0);
  reply.message = std::move(m);
  return reply;
}

}  // namespace

std::string PiecesHead(const HttpResponse& response, unsigned version, bool keepAlive,
                       std::string_view hsts, bool& close) {
  close = !keepAlive || response.closeConnection || version < 11;
  const unsigned status =
      response.status >= 100 && response.status <= 999 ? static_cast<unsigned>(response.status) : 500;
  http::response<http::empty_body> m;
  SetCommonFields(m, response, status, version, close, hsts);
  m.set(http::field::content_type, ContentTypeOf(response));
  if (version >= 11) m.chunked(true);
  return SerializedHead(m.base());
}

std::string SerializedHead(const http::response_header<>& header) {
  const unsigned version = header.version();
  const unsigned code = header.result_int();
  std::string out;
  std::size_t size = 17;
  for (const auto& field : header) size += field.name_string().size() + field.value().size() + 4;
  out.reserve(size + 32);
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  out += static_cast<char>('0' + code / 100);
  out += static_cast<char>('0' + code / 10 % 10);
  out += static_cast<char>('0' + code % 10);
  out += ' ';
  const auto reason = header.reason();
  if (reason.empty()) {
    const auto standard = http::obsolete_reason(static_cast<http::status>(code));
    out.append(standard.data(), standard.size());
  } else {
    out.append(reason.data(), reason.size());
  }
  out += "\r\n";
  for (const auto& field : header) {
    out.append(field.name_string().data(), field.name_string().size());
    out += ": ";
    out.append(field.value().data(), field.value().size());
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

boost::asio::const_buffer BodyBuffer(const http::response<http::string_body>& m) {
  return {m.body().data(), m.body().size()};
}
boost::asio::const_buffer BodyBuffer(const http::response<http::empty_body>&) { return {}; }
boost::asio::const_buffer BodyBuffer(const http::response<SharedBody>& m) {
  return m.body() ? boost::asio::const_buffer(m.body()->data(), m.body()->size())
                  : boost::asio::const_buffer();
}

namespace {

// The reply of a response that cannot go out as the handler made it (a
// header field Beast cannot hold): the 500 reply with the reason, without
// the handler's fields; closes.
Reply UnbuildableReply(const std::exception& e, unsigned version, bool head,
                       std::string_view hsts) {
  HttpResponse failed;
  SetFailureReply(failed, "The reply could not be built: " + std::string(FailureText(e)));
  failed.closeConnection = true;
  return MakeReply(failed, nullptr, version, false, head, hsts);
}

}  // namespace

Reply BuildReply(const HttpResponse& response, unsigned version, bool keepAlive, bool head,
                 std::string_view hsts) {
  try {
    return MakeReply(response, nullptr, version, keepAlive, head, hsts);
  } catch (const std::exception& e) {
    return UnbuildableReply(e, version, head, hsts);
  }
}

Reply BuildReply(HttpResponse&& response, unsigned version, bool keepAlive, bool head,
                 std::string_view hsts) {
  try {
    return MakeReply(response, response.contentEncoded ? &response.contentText : nullptr, version,
                     keepAlive, head, hsts);
  } catch (const std::exception& e) {
    return UnbuildableReply(e, version, head, hsts);
  }
}

HttpResponse Respond(const RequestHandler& handler, const Request& request, const Peer& peer) {
  HttpResponse response;
  const auto verb = request.method();
  const bool head = verb == http::verb::head;
  if (verb == http::verb::get || head || verb == http::verb::post) {
    try {
      HttpRequest in = ToHttpRequest(request);
      in.peerAddress = peer.address;
      in.peerLoopback = peer.loopback;
      in.secure = peer.tls;
      in.localAddress = peer.localAddress;
      handler(in, response);
    } catch (const std::exception& e) {
      // Headers set so far (cookies, cache control) go out with the 500.
      SetFailureReply(response, FailureText(e));
    } catch (...) {
      SetFailureReply(response, "The request failed.");
    }
  } else {
    std::string document;
    SplitTarget(std::string_view(request.target().data(), request.target().size()), document);
    if (document.starts_with("/api/")) {
      // The read API says what it takes.
      response.status = 405;
      response.headers.emplace_back("Allow", "GET, HEAD");
      response.contentType = "application/json";
      response.charset = "UTF-8";
      response.SetContentText("{\"error\": \"The API only reads: send GET or HEAD.\"}");
    } else if (document != "/getlicense.html") {
      // The console takes GET, HEAD and POST and says so. Client
      // installations keep the empty reply they have always had.
      response.status = 405;
      response.headers.emplace_back("Allow", "GET, HEAD, POST");
      response.SetContentText("This method is not allowed here; send GET, HEAD or POST.");
    }
  }
  return response;
}

void StartDeferred(HttpResponse& response, ReplySink sink) {
  auto start = std::move(response.deferred);
  response.deferred = nullptr;
  // The sink goes to start by copy: should start fail after it kept its
  // copy, the 500 reply must not race a reply it still sends.
  auto once = std::make_shared<std::atomic<bool>>(false);
  ReplySink guarded = [sink, once](HttpResponse r) {
    if (!once->exchange(true)) sink(std::move(r));
  };
  try {
    start(guarded);
  } catch (const std::exception& e) {
    HttpResponse failed;
    SetFailureReply(failed, FailureText(e));
    guarded(std::move(failed));
  } catch (...) {
    HttpResponse failed;
    SetFailureReply(failed, "The request failed.");
    guarded(std::move(failed));
  }
}

Reply Answer(const RequestHandler& handler, const Request& request, const Peer& peer) {
  HttpResponse response = Respond(handler, request, peer);
  if (response.deferred) {
    std::promise<HttpResponse> finished;
    auto result = finished.get_future();
    StartDeferred(response, [&finished](HttpResponse r) { finished.set_value(std::move(r)); });
    response = result.get();
  }
  if (response.pieces) {
    // Without a connection (tests, the fuzz target): the pieces gathered.
    std::string body;
    for (;;) {
      std::promise<std::pair<std::string, bool>> next;
      auto piece = next.get_future();
      response.pieces([&next](std::string p, bool ok) { next.set_value({std::move(p), ok}); });
      auto [text, ok] = piece.get();
      if (!ok) throw Error("The reply was broken off.");
      if (text.empty()) break;
      body += text;
    }
    response.pieces = nullptr;
    response.SetContentText(std::move(body));
    response.contentEncoded = true;
  }
  return BuildReply(response, request.version(), request.keep_alive(),
                    request.method() == http::verb::head);
}

bool TrustedFraming(const http::request_header<>& header) {
  const auto codings = header.equal_range(http::field::transfer_encoding);
  if (codings.first == codings.second) return true;
  if (std::next(codings.first) != codings.second) return false;
  const auto value = codings.first->value();
  return header.version() >= 11 && header.count(http::field::content_length) == 0 &&
         AsciiIEquals(Trim(std::string_view(value.data(), value.size())), "chunked");
}

bool HostFieldsValid(const http::request_header<>& header) {
  const auto count = header.count(http::field::host);
  return count == 1 || (count == 0 && header.version() < 11);
}

std::size_t LeadingEmptyLines(std::string_view bytes) {
  std::size_t n = 0;
  while (bytes.substr(n, 2) == "\r\n") n += 2;
  return n;
}

Reply ErrorReply(http::status status, unsigned version, std::string_view hsts) {
  HttpResponse response;
  response.status = static_cast<int>(status);
  response.SetContentText(std::string(http::obsolete_reason(status)));
  response.closeConnection = true;
  return BuildReply(response, version, false, false, hsts);
}

std::uint32_t ParserHeaderLimit(const HttpLimits& limits) {
  return static_cast<std::uint32_t>(limits.headerLimit + limits.targetLimit);
}

namespace {

// The request line without its target, as the fields' limit counts it.
std::size_t LineBytes(const http::request_header<>& header) {
  return header.method_string().size() + sizeof(" HTTP/1.1\r\n\r\n");
}

// A name or value this long no longer fits Beast's 16-bit offsets.
constexpr std::size_t kBeastFieldMax = 65535 - 2;

}  // namespace

bool WithinHeaderLimits(const http::request_header<>& header, const HttpLimits& limits) {
  if (header.target().size() > limits.targetLimit) return false;
  // The request line without its target, then each "Name: value\r\n".
  size_t size = LineBytes(header);
  for (const auto& field : header) size += field.name_string().size() + field.value().size() + 4;
  return size <= limits.headerLimit;
}

RequestParser::RequestParser(const HttpLimits& limits) : headerLimit_(limits.headerLimit) {
  header_limit(ParserHeaderLimit(limits));
  body_limit(limits.bodyLimit);
}

void RequestParser::on_field_impl(http::field name, beast::string_view nameString,
                                  beast::string_view value, boost::system::error_code& ec) {
  // Counted as WithinHeaderLimits counts them, so that both judge alike.
  fieldBytes_ += nameString.size() + value.size() + 4;
  if (nameString.size() > kBeastFieldMax || value.size() > kBeastFieldMax ||
      LineBytes(get().base()) + fieldBytes_ > headerLimit_) {
    fieldsTooLarge_ = true;
    ec = http::error::header_limit;
    return;
  }
  get().insert(name, nameString, value);
}

std::string RequestLine(const http::request_header<>& header) {
  std::string line(header.method_string());
  line += ' ';
  line.append(header.target().data(), header.target().size());
  line += " HTTP/1.1\r\n";
  return line;
}

Reply OversizedHeaderReply(std::string_view start, const HttpLimits& limits,
                           std::string_view hsts) {
  // Only the request line tells the document; the rest may never have been
  // parsed. The document is matched as sent, before any decoding. A request
  // line within the target's limit means the fields were too large: 431.
  const size_t lineEnd = start.find("\r\n");
  const bool longTarget = lineEnd == std::string_view::npos || lineEnd > limits.targetLimit;
  for (std::string_view method : {"GET ", "HEAD ", "POST "}) {
    if (!longTarget) break;
    if (!start.starts_with(method)) continue;
    std::string_view target = start.substr(method.size());
    if (!target.starts_with(limits.longTargetDocument)) break;
    target.remove_prefix(limits.longTargetDocument.size());
    if (target.empty() || target.front() == '?' || target.front() == ' ') {
      HttpResponse empty;
      empty.closeConnection = true;
      return BuildReply(empty, 11, false, method == "HEAD ", hsts);
    }
    break;
  }
  return ErrorReply(http::status::request_header_fields_too_large, 11, hsts);
}

std::optional<http::status> ReadFailureStatus(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (ec == http::error::body_limit) return http::status::payload_too_large;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  // Anything else the parser refused: a request line or header that does not parse.
  if (ec.category() == make_error_code(http::error::bad_target).category())
    return http::status::bad_request;
  return std::nullopt;
}

}  // namespace ls::server::http_detail
