// The session loop and the listener: I/O only; every request goes to the
// handler, every reply is built by exchange.cpp.
#include "server/http/http_server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/beast/core.hpp>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "server/http/exchange.h"
#include "support/error.h"
#include "support/int_conv.h"
#include "support/metrics.h"

namespace ls::server {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using http_detail::Reply;

namespace {

// How long a closing connection waits for the peer to finish sending, so
// that an error reply is read before the socket goes away.
constexpr auto kLingerTime = std::chrono::seconds(2);

struct Shared {
  RequestHandler handler;
  HttpLimits limits;
};

// The peer of an accepted socket; IPv4 peers of the dual-stack socket come
// as IPv4-mapped IPv6 addresses and are shown and judged as IPv4.
http_detail::Peer PeerOf(const tcp::socket& socket) {
  beast::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec) return {};
  net::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  return {address.to_string(), address.is_loopback()};
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, const Shared& shared)
      : peer_(PeerOf(socket)), stream_(std::move(socket)), shared_(shared),
        delay_(stream_.get_executor()) {
    metrics::ConnectionOpened();
  }
  ~Session() { metrics::ConnectionClosed(); }

  void Run() {
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&Session::ReadHeader, shared_from_this()));
  }

 private:
  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(http_detail::ParserHeaderLimit(shared_.limits));
    parser_->body_limit(shared_.limits.bodyLimit);
    // One deadline for the idle wait and the whole request read.
    stream_.expires_after(shared_.limits.timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::OnHeader, shared_from_this()));
  }

  void OnHeader(beast::error_code ec, std::size_t) {
    if (ec) return Fail(ec);
    const auto& req = parser_->get();
    if (!http_detail::WithinHeaderLimits(req, shared_.limits)) {
      // The parser has taken the header out of the buffer: rebuild its
      // request line.
      std::string line(req.method_string());
      line += ' ';
      line += std::string_view(req.target().data(), req.target().size());
      line += " HTTP/1.1\r\n";
      return Oversized(line);
    }
    if (!http_detail::TrustedFraming(req.base())) {
      reply_.emplace(http_detail::ErrorReply(http::status::bad_request, req.version()));
      return Write();
    }
    if (req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue") &&
        !parser_->is_done()) {
      auto proceed = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                         req.version());
      http::async_write(stream_, *proceed,
                        [self = shared_from_this(), proceed](beast::error_code wec, std::size_t) {
                          if (wec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::OnRead, shared_from_this()));
  }

  void OnRead(beast::error_code ec, std::size_t) {
    if (ec) return Fail(ec);
    const http_detail::Request request = parser_->release();
    parser_.reset();
    HttpResponse response = http_detail::Respond(shared_.handler, request, peer_);
    const unsigned version = request.version();
    const bool keepAlive = request.keep_alive();
    const bool head = request.method() == http::verb::head;
    if (response.deferred) {
      // The reply comes from another thread; it is built and written on
      // this connection's own executor. Nothing else is read meanwhile.
      http_detail::StartDeferred(
          response, [self = shared_from_this(), version, keepAlive, head](HttpResponse r) {
            net::post(self->stream_.get_executor(),
                      [self, r = std::move(r), version, keepAlive, head]() mutable {
                        self->reply_.emplace(http_detail::BuildReply(r, version, keepAlive, head));
                        self->Write();
                      });
          });
      return;
    }
    reply_.emplace(http_detail::BuildReply(response, version, keepAlive, head));
    if (response.delay.count() > 0) {
      // A throttled reply waits on a timer; the read deadline does not run.
      stream_.expires_never();
      delay_.expires_after(response.delay);
      delay_.async_wait([self = shared_from_this()](beast::error_code wec) {
        if (wec) return self->Close();
        self->Write();
      });
      return;
    }
    Write();
  }

  void Oversized(std::string_view start) {
    reply_.emplace(http_detail::OversizedHeaderReply(start, shared_.limits));
    Write();
  }

  void Fail(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      // Over Beast's limit the header was never parsed: read its start raw.
      const auto data = buffer_.data();
      return Oversized(std::string_view(static_cast<const char*>(data.data()), data.size()));
    }
    const auto status = http_detail::ReadFailureStatus(ec);
    if (!status) return Close();
    const unsigned version = parser_ && parser_->is_header_done() ? parser_->get().version() : 11;
    reply_.emplace(http_detail::ErrorReply(*status, version));
    Write();
  }

  void Write() {
    stream_.expires_after(shared_.limits.timeout);
    std::visit(
        [this](auto& message) {
          http::async_write(stream_, message,
                            beast::bind_front_handler(&Session::OnWrite, shared_from_this()));
        },
        reply_->message);
  }

  void OnWrite(beast::error_code ec, std::size_t) {
    const bool close = reply_->close;
    reply_.reset();
    if (ec) return Close();
    if (close) return Linger();
    ReadHeader();
  }

  // Send our FIN, then read and drop what the peer still sends until it
  // closes too (or a short while passed): closing with unread data would
  // reset the connection and could destroy the reply before it is read.
  void Linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);
    Drain();
  }

  void Drain() {
    stream_.async_read_some(net::buffer(drain_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->Close();
                              self->Drain();
                            });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  const http_detail::Peer peer_;
  beast::tcp_stream stream_;
  const Shared& shared_;
  net::steady_timer delay_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<Reply> reply_;
  std::array<char, 4096> drain_{};
};

// The bytes a connection would send for one message.
template <class Message>
void AppendSerialized(std::string& out, Message& message) {
  http::serializer<false, typename Message::body_type, typename Message::fields_type> sr(message);
  beast::error_code ec;
  do {
    sr.next(ec, [&](beast::error_code& nec, const auto& buffers) {
      nec = {};
      for (const auto b : beast::buffers_range_ref(buffers))
        out.append(static_cast<const char*>(b.data()), b.size());
      sr.consume(beast::buffer_bytes(buffers));
    });
  } while (!ec && !sr.is_done());
}

}  // namespace

HttpLimits ConfiguredLimits() {
  HttpLimits limits;
  if (const char* v = std::getenv("LS_HTTP_TIMEOUT")) {
    if (auto seconds = TryStrToInt(v); seconds && *seconds >= 1 && *seconds <= 3600)
      limits.timeout = std::chrono::seconds(*seconds);
  }
  return limits;
}

struct HttpServer::Impl {
  Shared shared;
  // One io_context per thread: a connection lives on one of them from
  // accept to close, so its handlers never move between threads (no strand,
  // no hand-off); the acceptor runs on the first and deals connections out
  // in turn.
  std::vector<std::unique_ptr<net::io_context>> iocs;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  size_t nextIoc = 0;
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> retryTimer;
  std::vector<std::thread> threads;
  std::atomic<bool> listening{false};
  int port = 0;
  std::function<void()> beforeClose;

  void Accept() {
    net::io_context& target = *iocs[nextIoc];
    nextIoc = (nextIoc + 1) % iocs.size();
    acceptor->async_accept(target, [this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
      if (ec) {
        // Out of descriptors and the like: try again shortly, not in a spin.
        retryTimer->expires_after(std::chrono::milliseconds(100));
        retryTimer->async_wait([this](beast::error_code wec) {
          if (!wec) Accept();
        });
        return;
      }
      // Replies are written whole: no reason to let Nagle hold back the tail.
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Session>(std::move(socket), shared)->Run();
      Accept();
    });
  }

  void Reset() {
    retryTimer.reset();
    acceptor.reset();
    work.clear();
    iocs.clear();
  }
};

HttpServer::HttpServer(RequestHandler handler, HttpLimits limits) : impl_(std::make_unique<Impl>()) {
  impl_->shared.handler = std::move(handler);
  impl_->shared.limits = limits;
}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Start(int port, std::string_view address) {
  if (impl_->listening) return;
  std::optional<net::ip::address> only;
  if (!address.empty()) {
    beast::error_code parseError;
    only = net::ip::make_address(std::string(address), parseError);
    if (parseError)
      throw Error("Could not bind socket. \"" + std::string(address) + "\" is not an IP address.");
  }
  const unsigned n = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) {
    // Hint 1: one thread runs each context (other threads still post to it).
    impl_->iocs.push_back(std::make_unique<net::io_context>(1));
    impl_->work.push_back(net::make_work_guard(*impl_->iocs.back()));
  }
  impl_->acceptor.emplace(*impl_->iocs[0]);
  impl_->retryTimer.emplace(*impl_->iocs[0]);
  auto& acceptor = *impl_->acceptor;
  beast::error_code ec;
  tcp::endpoint endpoint;
  if (only) {
    endpoint = tcp::endpoint(*only, static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol(), ec);
  } else {
    // One dual-stack socket covers every IPv6 and IPv4 address; where the
    // host has no IPv6, all IPv4 addresses.
    endpoint = tcp::endpoint(net::ip::address_v6::any(), static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
      acceptor.set_option(net::ip::v6_only(false), ec);
    } else {
      endpoint = tcp::endpoint(net::ip::address_v4::any(), static_cast<unsigned short>(port));
      acceptor.open(endpoint.protocol(), ec);
    }
  }
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    const bool inUse = ec == net::error::address_in_use;
    const bool notLocal = ec == boost::system::errc::address_not_available;
    impl_->Reset();
    if (inUse) throw Error("Could not bind socket. Address and port are already in use.");
    if (notLocal)
      throw Error("Could not bind socket. " + std::string(address) +
                  " is not an address of this host.");
    throw Error("Could not bind socket. " + ec.message());
  }
  impl_->port = acceptor.local_endpoint().port();
  impl_->Accept();
  for (auto& ioc : impl_->iocs) impl_->threads.emplace_back([ioc = ioc.get()] { ioc->run(); });
  impl_->listening = true;
}

void HttpServer::Stop() {
  if (impl_->iocs.empty()) return;
  impl_->listening = false;
  // A handler in progress finishes; then every thread leaves run().
  for (auto& ioc : impl_->iocs) ioc->stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  if (impl_->beforeClose) impl_->beforeClose();
  beast::error_code ignored;
  impl_->acceptor->close(ignored);
  // Destroying the contexts destroys the pending operations and with them
  // the sessions, which closes every client connection.
  impl_->Reset();
}

void HttpServer::SetBeforeClose(std::function<void()> drain) {
  impl_->beforeClose = std::move(drain);
}

bool HttpServer::Listening() const { return impl_->listening; }

int HttpServer::Port() const { return impl_->port; }

std::string ExchangeRaw(const RequestHandler& handler, std::string_view raw,
                        const HttpLimits& limits) {
  std::string out;
  auto send = [&out](Reply& reply) {
    std::visit([&out](auto& message) { AppendSerialized(out, message); }, reply.message);
  };
  while (!raw.empty()) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(http_detail::ParserHeaderLimit(limits));
    parser.body_limit(limits.bodyLimit);
    parser.eager(true);
    beast::error_code ec;
    const std::string_view start = raw;
    // An eager parser takes all it can in one call. Short of a whole
    // request, a connection would wait for more bytes: calling again with
    // the same bytes is not allowed (Beast asserts on it).
    raw.remove_prefix(parser.put(net::buffer(raw.data(), raw.size()), ec));
    if (ec == http::error::header_limit ||
        (parser.is_header_done() && !http_detail::WithinHeaderLimits(parser.get(), limits))) {
      Reply reply = http_detail::OversizedHeaderReply(start, limits);
      send(reply);
      break;
    }
    if (parser.is_header_done() && !http_detail::TrustedFraming(parser.get().base())) {
      Reply reply = http_detail::ErrorReply(http::status::bad_request, parser.get().version());
      send(reply);
      break;
    }
    if (ec == http::error::need_more || (!ec && !parser.is_done())) return out;
    if (ec) {
      if (auto status = http_detail::ReadFailureStatus(ec)) {
        Reply reply = http_detail::ErrorReply(*status, 11);
        send(reply);
      }
      break;
    }
    Reply reply = http_detail::Answer(handler, parser.release());
    send(reply);
    if (reply.close) break;
  }
  return out;
}

}  // namespace ls::server
