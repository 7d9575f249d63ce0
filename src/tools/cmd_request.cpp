// lsctl request: asks a server for a licence exactly as a client installation
// does, and prints the registration name, the licence key and the control
// text, one per line. Exit codes: 0 a licence, 1 no licence (an empty reply),
// 2 bad usage or no usable answer from the server.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "licensing/codec.h"
#include "tools/commands.h"
#include "tools/options.h"

namespace ls::tools {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// kUsage is printed only with option errors; URL and network errors go through Fail without it.
constexpr const char* kUsage =
    "usage: lsctl request --url http://HOST:PORT --computer C --user U --product P [--post]\n";
// This deadline covers connect, send and read together, not each step separately.
constexpr std::chrono::seconds kTimeout{30};

// Each field stays nullopt until it is given, so a missing option can be told apart from an empty
// value.
struct Options {
  std::optional<std::string> url, computer, user, product;
  bool post = false;
};

// hostHeader keeps the host part as written, brackets and port included, for the Host header and
// messages. host and port are what the resolver gets.
struct Target {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;
  std::string hostHeader;
};

// Exit 2 means bad usage or no usable answer; the empty-reply case returns 1 in CmdRequest
// instead.
int Fail(const std::string& message) {
  std::cerr << "lsctl request: " << message << "\n";
  return 2;
}

// --name VALUE or --name=VALUE; an empty value is allowed (an empty field).
bool ParseOptions(const std::vector<std::string>& args, Options& o, std::string& error) {
  // Only --url must be non-empty. Computer, user and product may be empty, and then go into the
  // request as empty fields.
  for (size_t i = 0; i < args.size(); ++i) {
    OptionWord option = SplitOption(args[i]);
    const std::string& name = option.name;
    if (name == "--post") {
      if (option.value) {
        error = "--post takes no value";
        return false;
      }
      o.post = true;
      continue;
    }
    // slot points at the field the value goes into, so a repeated option overwrites the earlier
    // value.
    std::optional<std::string>* slot = nullptr;
    if (name == "--url") slot = &o.url;
    else if (name == "--computer") slot = &o.computer;
    else if (name == "--user") slot = &o.user;
    else if (name == "--product") slot = &o.product;
    else {
      error = "unknown option '" + args[i] + "'";
      return false;
    }
    if (!TakeValue(args, i, option)) {
      error = name + " needs a value";
      return false;
    }
    *slot = std::move(option.value);
  }
  if (!o.url || o.url->empty() || !o.computer || !o.user || !o.product) {
    error = "--url, --computer, --user and --product are required";
    return false;
  }
  return true;
}

// http://HOST[:PORT][/]; HOST may be an IPv6 literal in brackets.
bool ParseUrl(const std::string& url, Target& t, std::string& error) {
  constexpr std::string_view scheme = "http://";
  if (url.size() < scheme.size() || !std::equal(scheme.begin(), scheme.end(), url.begin(),
                                                [](char a, char b) {
                                                  return a == std::tolower(static_cast<unsigned char>(b));
                                                })) {
    error = "only http:// URLs are supported: '" + url + "'";
    return false;
  }
  std::string rest = url.substr(scheme.size());
  if (const auto slash = rest.find('/'); slash != std::string::npos) {
    if (rest.substr(slash) != "/") {
      error = "the URL must name the server only (http://HOST:PORT): '" + url + "'";
      return false;
    }
    rest.resize(slash);
  }
  t.hostHeader = rest;
  std::string portText;
  // A bracketed host keeps what lies between the brackets: "[::1]:8080" gives host "::1" and port
  // "8080". Anything after "]" other than ":PORT" is rejected.
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos) {
      error = "bad IPv6 address in '" + url + "'";
      return false;
    }
    t.host = rest.substr(1, close - 1);
    const std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        error = "bad URL '" + url + "'";
        return false;
      }
      portText = after.substr(1);
    }
  } else if (const auto colon = rest.rfind(':'); colon != std::string::npos) {
    t.host = rest.substr(0, colon);
    portText = rest.substr(colon + 1);
  } else {
    t.host = rest;
  }
  // A missing or empty port becomes 80. The length and digit checks run before stoi, so stoi only
  // sees one to five digits. "0" and "70000" then fail the range test.
  if (portText.empty()) portText = "80";
  if (t.host.empty() || portText.size() > 5 ||
      portText.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(portText) < 1 || std::stoi(portText) > 65535) {
    error = "bad host or port in '" + url + "'";
    return false;
  }
  t.port = portText;
  return true;
}

// Keeps RFC 3986's unreserved characters and writes every other byte as %XX in upper-case hex. A
// space, 0x20, gives "%20" (0x20>>4 = 2, 0x20&15 = 0); "+" gives "%2B" and "=" gives "%3D".
std::string UrlEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// One request on its own connection, with one deadline over all of it.
bool Exchange(const Target& target, http::request<http::string_body>& request,
              http::response<http::string_body>& response, std::string& error) {
  // Each call has a fresh io_context. ioc.run returns once the handler chain below has no more
  // work, whether it ended in a reply or an error.
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  beast::error_code ec;
  const auto endpoints = resolver.resolve(target.host, target.port, ec);
  if (ec) {
    error = "cannot resolve '" + target.host + "': " + ec.message();
    return false;
  }
  beast::tcp_stream stream(ioc);
  beast::flat_buffer buffer;
  // stage names the step in progress, so the message tells whether connect, send or read failed.
  // ec is shared by the three handlers, and the last handler to run decides the result.
  std::string stage = "connect to";
  stream.expires_after(kTimeout);
  // Each handler starts the next step only on success; on an error it stores the code and returns,
  // which ends the chain. When the deadline passes, the pending operation completes with a timeout
  // error.
  stream.async_connect(endpoints, [&](beast::error_code e, const tcp::endpoint&) {
    if ((ec = e)) return;
    stage = "send the request to";
    http::async_write(stream, request, [&](beast::error_code e2, size_t) {
      if ((ec = e2)) return;
      stage = "read the reply from";
      http::async_read(stream, buffer, response, [&](beast::error_code e3, size_t) { ec = e3; });
    });
  });
  ioc.run();
  if (ec) {
    error = "cannot " + stage + " " + target.hostHeader + ": " + ec.message();
    return false;
  }
  // A shutdown error is ignored, because the reply has been read completely by then.
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  return true;
}

}  // namespace

int CmdRequest(const std::vector<std::string>& args) {
  Options options;
  Target target;
  std::string error;
  if (!ParseOptions(args, options, error)) {
    std::cerr << "lsctl request: " << error << "\n" << kUsage;
    return 2;
  }
  if (!ParseUrl(*options.url, target, error)) return Fail(error);

  // The three fields are joined with ";" and encoded with the transport codec. For either method
  // the codec text is then URL-encoded as PARAMETER.
  const std::string parameter =
      CodecEncode(*options.computer + ";" + *options.user + ";" + *options.product);
  http::request<http::string_body> request;
  // HTTP/1.1 with Connection: close matches Exchange, which uses each connection for one request
  // only.
  request.version(11);
  request.set(http::field::host, target.hostHeader);
  request.set(http::field::user_agent, "lsctl");
  request.set(http::field::connection, "close");
  if (options.post) {
    request.method(http::verb::post);
    request.target("/getlicense.html");
    request.set(http::field::content_type, "application/x-www-form-urlencoded");
    request.body() = "PARAMETER=" + UrlEncode(parameter);
  } else {
    request.method(http::verb::get);
    request.target("/getlicense.html?PARAMETER=" + UrlEncode(parameter));
  }
  // prepare_payload sets the framing headers from the body, so the POST form's Content-Length
  // matches the encoded text.
  request.prepare_payload();

  http::response<http::string_body> response;
  if (!Exchange(target, request, response, error)) return Fail(error);
  // Any status other than 200, redirects included, counts as no usable answer and exits with 2.
  if (response.result_int() != 200) {
    return Fail("the server answered HTTP " + std::to_string(response.result_int()) + " " +
                std::string(response.reason()));
  }
  const std::string& body = response.body();
  // An empty 200 body is how the server says no licence; it is the only path that exits with 1.
  if (body.empty()) {
    std::cerr << "lsctl request: no licence: the server handed out no licence of \""
              << *options.product << "\" to \"" << *options.computer
              << "\" (the computer may be disabled, or no licence of the product is current)\n";
    return 1;
  }

  // REGISTRATION_NAME;LICENSE_KEY;CONTROL. The two last fields are codec
  // texts and so hold no ";", while the registration name may: everything
  // before the last two separators is the name.
  const std::string text = CodecDecode(body);
  // Worked example: "ACME; Ltd;K;C" puts last before "C" and middle before "K", so the name is
  // "ACME; Ltd". No ";" at all, or a last ";" at position 0, means fewer than three fields.
  const auto last = text.rfind(';');
  const auto middle = last == std::string::npos || last == 0 ? std::string::npos
                                                             : text.rfind(';', last - 1);
  if (text.empty() || middle == std::string::npos) {
    return Fail("the reply is not a licence reply (it does not decode to three fields)");
  }
  const std::string registrationName = text.substr(0, middle);
  // The key and control are decoded a second time, because they are codec texts inside the decoded
  // reply. The name is printed as decoded once.
  const std::string licenceKey = CodecDecode(text.substr(middle + 1, last - middle - 1));
  const std::string control = CodecDecode(text.substr(last + 1));
  std::cout << registrationName << "\n" << licenceKey << "\n" << control << "\n";
  std::cout.flush();
  // Exit 2 also covers a failed write to standard output, so a script does not get 0 when the
  // output was lost.
  return std::cout.good() ? 0 : 2;
}

}  // namespace ls::tools
