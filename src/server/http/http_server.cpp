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
#include <boost/beast/core/detect_ssl.hpp>
#include <cstdlib>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/platform.h"
#include "server/http/connections.h"
#include "server/http/exchange.h"
#include "server/http/session.h"
#include "base/error.h"
#include "support/throttled_event.h"
#include "base/int_conv.h"
#include "base/metrics.h"
#include "support/settings.h"

namespace ls::server {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using http_detail::Reply;

namespace http_detail {

namespace {

// IPv4 peers of the dual-stack socket come as IPv4-mapped IPv6 addresses and
// are shown and judged as IPv4.
net::ip::address Unmapped(net::ip::address address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  return address;
}

}  // namespace

Peer PeerOf(const tcp::socket& socket, bool tls) {
  Peer peer;
  peer.tls = tls;
  beast::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) return peer;
  const net::ip::address address = Unmapped(remote.address());
  peer.address = address.to_string();
  peer.loopback = address.is_loopback();
  const auto local = socket.local_endpoint(ec);
  if (!ec) peer.localAddress = Unmapped(local.address()).to_string();
  return peer;
}

}  // namespace http_detail

namespace {

using http_detail::ConnectionTable;
using http_detail::kLingerTime;
using http_detail::Peer;
using http_detail::Shared;

// Descriptors of the open-file limit kept from connections, for what
// requests open themselves (a template, a static file, the database, the
// event log) while connections take all the others.
constexpr size_t kDescriptorReserve = 64;
// How soon the listener looks again after it had idle connections closed to
// make room, and after it found nothing to close.
constexpr auto kShedWait = std::chrono::milliseconds(1);
constexpr auto kFullWait = std::chrono::milliseconds(100);

class PlainSession : public http_detail::Session<PlainSession>,
                     public std::enable_shared_from_this<PlainSession> {
 public:
  PlainSession(tcp::socket&& socket, Peer peer, ConnectionTable::Slot slot, const Shared& shared)
      : Session(std::move(peer), std::move(slot), shared), stream_(std::move(socket)) {}

  void Run() {
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(shared_.plainPortTls ? &PlainSession::Detect
                                                                 : &PlainSession::ReadHeader,
                                            shared_from_this()));
  }

  beast::tcp_stream& Stream() { return stream_; }

  // Send our FIN, then read and drop what the peer still sends until it
  // closes too (or a short while passed): closing with unread data would
  // reset the connection and could destroy the reply before it is read.
  void Linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);
    Drain();
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

 private:
  // Whether the first bytes are a TLS handshake; the request deadline covers
  // the wait for them and, for plain HTTP, the rest of the first request.
  void Detect() {
    if (!Begin()) return;
    stream_.expires_after(shared_.limits.timeout);
    beast::async_detect_ssl(stream_, buffer_,
                            [self = shared_from_this()](beast::error_code ec, bool tls) {
                              if (ec) return self->Close();
                              if (!tls) return self->ReadRequest();
                              Peer peer = self->peer_;
                              peer.tls = true;
                              http_detail::ServeTlsDetected(
                                  std::move(self->stream_), std::move(self->buffer_),
                                  std::move(peer), std::move(self->slot_), self->shared_,
                                  *self->shared_.plainPortTls);
                            });
  }

  void Drain() {
    stream_.async_read_some(net::buffer(drain_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->Close();
                              self->Drain();
                            });
  }

  beast::tcp_stream stream_;
};

// The bytes a connection would send for one message: as the session
// writes them (head and body for a reply in memory, Beast's serializer for
// a file).
template <class Message>
void AppendSerialized(std::string& out, Message& message) {
  if constexpr (!std::is_same_v<Message, http::response<http::file_body>>) {
    out += http_detail::SerializedHead(message.base());
    const auto body = http_detail::BodyBuffer(message);
    out.append(static_cast<const char*>(body.data()), body.size());
  } else {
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
}

}  // namespace

HttpLimits LimitsOf(const settings::Http& http) {
  HttpLimits limits;
  if (http.timeoutSeconds) limits.timeout = std::chrono::seconds(*http.timeoutSeconds);
  limits.maxConnectionsPerAddress = static_cast<size_t>(http.maxConnectionsPerAddress);
  return limits;
}

namespace {

// What the open-file limit leaves for connections; 0: no limit known.
size_t ConnectionBudget() {
  const size_t limit = platform::OpenFileLimit();
  if (limit == 0) return 0;
  return limit - std::min(kDescriptorReserve, limit / 2);
}

bool DescriptorsShort(const beast::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == boost::system::errc::no_buffer_space ||
         ec == boost::system::errc::not_enough_memory;
}

}  // namespace

struct HttpServer::Impl {
  Shared shared;
  // One io_context per thread: a connection lives on one of them from
  // accept to close, so its handlers never move between threads (no strand,
  // no hand-off); the acceptors run on the first and deal connections out
  // in turn.
  std::vector<std::unique_ptr<net::io_context>> iocs;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  size_t nextIoc = 0;

  // The plain HTTP port, and the HTTPS port when there is one.
  struct Listener {
    explicit Listener(net::io_context& ioc) : acceptor(ioc), retryTimer(ioc) {}
    tcp::acceptor acceptor;
    net::steady_timer retryTimer;
    std::shared_ptr<TlsContext> tls;  // null: plain HTTP
    int port = 0;
  };
  std::vector<std::unique_ptr<Listener>> listeners;
  std::vector<std::thread> threads;
  std::atomic<bool> listening{false};
  int port = 0, tlsPort = 0;  // as bound, kept after Stop
  std::function<void()> beforeClose;
  // Refused connections and a listener short of descriptors are logged, but
  // at most once a minute per address and once a minute for descriptors.
  EventThrottle events;

  // Accepts the next connection once there is room for it. descriptorsShort:
  // the last accept failed for want of descriptors.
  void Accept(Listener& l, bool descriptorsShort = false) {
    switch (shared.connections->MakeRoom(descriptorsShort)) {
      case ConnectionTable::Room::Free:
        break;
      case ConnectionTable::Room::Shedding:
        return AcceptAfter(l, kShedWait);
      case ConnectionTable::Room::Full:
        // Never a spin: new connections wait in the backlog until some end.
        WriteThrottledEvent(events, "descriptors", platform::EventType::Warning,
                            "New connections wait: " +
                                std::to_string(shared.connections->Open()) +
                                " connections are open, none of them idle, and the open-file "
                                "limit of " + std::to_string(platform::OpenFileLimit()) +
                                " descriptors leaves no room for more.");
        return AcceptAfter(l, kFullWait);
    }
    net::io_context& target = *iocs[nextIoc];
    nextIoc = (nextIoc + 1) % iocs.size();
    l.acceptor.async_accept(target, [this, &l](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || !l.acceptor.is_open()) return;
      if (ec) {
        if (ec == boost::system::errc::too_many_files_open) {
          // The limit may have been lowered under the running process
          // (prlimit): the budget follows it, so requests keep their reserve.
          shared.connections->SetBudget(ConnectionBudget());
        }
        if (DescriptorsShort(ec)) return Accept(l, true);
        return AcceptAfter(l, kFullWait);  // anything else: again shortly, not in a spin
      }
      // Replies are written whole: no reason to let Nagle hold back the tail.
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      Peer peer = http_detail::PeerOf(socket, l.tls != nullptr);
      std::optional<ConnectionTable::Slot> slot = shared.connections->Admit(peer.address);
      if (!slot) {
        Refuse(socket, peer);
      } else if (l.tls) {
        http_detail::ServeTls(std::move(socket), std::move(peer), std::move(*slot), shared,
                              *l.tls);
      } else {
        std::make_shared<PlainSession>(std::move(socket), std::move(peer), std::move(*slot),
                                       shared)
            ->Run();
      }
      Accept(l);
    });
  }

  void AcceptAfter(Listener& l, std::chrono::milliseconds wait) {
    l.retryTimer.expires_after(wait);
    l.retryTimer.async_wait([this, &l](beast::error_code wec) {
      if (!wec) Accept(l);
    });
  }

  // Over the cap of its address: closed at once, before a byte is read, so
  // a refusal costs no more than the accept.
  void Refuse(tcp::socket& socket, const Peer& peer) {
    beast::error_code ignored;
    socket.close(ignored);
    metrics::CountRefusedConnection();
    WriteThrottledEvent(events, "refused " + peer.address, platform::EventType::Warning,
                        "Connections from " + peer.address + " are refused: it has " +
                            std::to_string(shared.connections->MaxPerAddress()) +
                            " busy connections, the most [http] max_connections_per_address "
                            "allows.");
  }

  // Binds one listener; raises the failure's message.
  void Listen(Listener& l, int port, const std::optional<net::ip::address>& only,
              std::string_view address) {
    auto& acceptor = l.acceptor;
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
      // The HTTPS port is named: the message must tell which of two failed.
      const std::string which = l.tls ? " (HTTPS port " + std::to_string(port) + ")" : "";
      if (ec == net::error::address_in_use)
        throw Error("Could not bind socket" + which + ". Address and port are already in use.");
      if (ec == boost::system::errc::address_not_available)
        throw Error("Could not bind socket" + which + ". " + std::string(address) +
                    " is not an address of this host.");
      throw Error("Could not bind socket" + which + ". " + ec.message());
    }
    l.port = acceptor.local_endpoint().port();
  }

  // Runs one context's handlers until it is stopped. The session loop
  // catches what it expects; a failure that still leaves one of its handlers
  // ends only that connection (the handler held it, and is gone with it),
  // is logged, and the thread goes on serving the others.
  void Serve(net::io_context& ioc) {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        WriteThrottledEvent(events, "connection failure", platform::EventType::Error,
                            std::string("A connection was closed after an unexpected failure: ") +
                                e.what());
      } catch (...) {
        WriteThrottledEvent(events, "connection failure", platform::EventType::Error,
                            "A connection was closed after an unexpected failure.");
      }
    }
  }

  // On the first context's thread: no new connection is accepted.
  void CloseListeners() {
    beast::error_code ignored;
    for (auto& l : listeners) {
      l->retryTimer.cancel();
      l->acceptor.close(ignored);
    }
  }

  void Reset() {
    listeners.clear();
    work.clear();
    // No handler runs any more; the sessions never touch these when destroyed.
    shared.deadlines.clear();
    iocs.clear();
  }
};

HttpServer::HttpServer(RequestHandler handler, HttpLimits limits) : impl_(std::make_unique<Impl>()) {
  impl_->shared.handler = std::move(handler);
  impl_->shared.limits = limits;
  impl_->shared.connections = std::make_shared<ConnectionTable>(limits.maxConnectionsPerAddress, 0);
}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Start(int port, std::string_view address, const TlsListener* tls) {
  if (impl_->listening) return;
  std::optional<net::ip::address> only;
  if (!address.empty()) {
    beast::error_code parseError;
    only = net::ip::make_address(std::string(address), parseError);
    if (parseError)
      throw Error("Could not bind socket. \"" + std::string(address) + "\" is not an IP address.");
  }
  // The limit as the process runs with it (raised at start).
  impl_->shared.connections = std::make_shared<ConnectionTable>(
      impl_->shared.limits.maxConnectionsPerAddress, ConnectionBudget());
  const unsigned n = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) {
    // Hint 1: one thread runs each context (other threads still post to it).
    impl_->iocs.push_back(std::make_unique<net::io_context>(1));
    impl_->work.push_back(net::make_work_guard(*impl_->iocs.back()));
    impl_->shared.deadlines.push_back(std::make_unique<http_detail::Deadlines>(
        *impl_->iocs.back(), http_detail::DeadlinePeriod(impl_->shared.limits.timeout)));
  }
  try {
    impl_->listeners.push_back(std::make_unique<Impl::Listener>(*impl_->iocs[0]));
    impl_->Listen(*impl_->listeners.back(), port, only, address);
    if (tls) {
      if (!tls->context) throw Error("No certificate for the HTTPS port.");
      impl_->shared.strictTransportSecurity = tls->strictTransportSecurity;
      impl_->shared.plainPortTls = tls->context;
      impl_->listeners.push_back(std::make_unique<Impl::Listener>(*impl_->iocs[0]));
      impl_->listeners.back()->tls = tls->context;
      impl_->Listen(*impl_->listeners.back(), tls->port, only, address);
    }
  } catch (...) {
    impl_->Reset();
    throw;
  }
  impl_->port = impl_->listeners.front()->port;
  impl_->tlsPort = tls ? impl_->listeners.back()->port : 0;
  for (auto& l : impl_->listeners) impl_->Accept(*l);
  for (auto& ioc : impl_->iocs)
    impl_->threads.emplace_back([impl = impl_.get(), ioc = ioc.get()] { impl->Serve(*ioc); });
  impl_->listening = true;
}

void HttpServer::Stop(std::chrono::milliseconds grace) {
  if (impl_->iocs.empty()) return;
  Impl& m = *impl_;
  m.listening = false;
  const auto until = std::chrono::steady_clock::now() + grace;
  if (!m.threads.empty()) {
    // Nothing new: no connection accepted, no request read from now on;
    // idle connections and requests still arriving are closed (each on its
    // own thread), those whose reply is being made keep going.
    m.shared.stopping = true;
    net::post(*m.iocs[0], [&m] { m.CloseListeners(); });
    for (auto& d : m.shared.deadlines) net::post(d->Context(), [d = d.get()] { d->StopAll(); });
    // The licence groups in flight commit; their replies go out on the
    // threads, which still serve.
    if (m.beforeClose) m.beforeClose();
    // Every reply written and every connection closed, or the grace over.
    while (std::chrono::steady_clock::now() < until &&
           (m.shared.busy > 0 || m.shared.connections->Open() > 0))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } else if (m.beforeClose) {
    m.beforeClose();
  }
  // A handler in progress finishes; then every thread leaves run().
  for (auto& ioc : m.iocs) ioc->stop();
  for (auto& t : m.threads) t.join();
  m.threads.clear();
  m.CloseListeners();
  // Destroying the contexts destroys the pending operations and with them
  // the sessions, which closes every connection still open.
  m.Reset();
  m.shared.stopping = false;
}

void HttpServer::SetBeforeClose(std::function<void()> drain) {
  impl_->beforeClose = std::move(drain);
}

bool HttpServer::Listening() const { return impl_->listening; }

int HttpServer::Port() const { return impl_->port; }

int HttpServer::TlsPort() const { return impl_->tlsPort; }

std::string ExchangeRaw(const RequestHandler& handler, std::string_view raw,
                        const HttpLimits& limits) {
  std::string out;
  auto send = [&out](Reply& reply) {
    std::visit([&out](auto& message) { AppendSerialized(out, message); }, reply.message);
  };
  while (!raw.empty()) {
    // Empty lines before a request line are ignored, as a connection does.
    raw.remove_prefix(http_detail::LeadingEmptyLines(raw));
    if (raw.empty()) break;
    http_detail::RequestParser parser(limits);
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
    if (parser.is_header_done() && (!http_detail::TrustedFraming(parser.get().base()) ||
                                    !http_detail::HostFieldsValid(parser.get().base()))) {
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
