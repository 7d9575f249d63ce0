#pragma once
// The session loop of one connection, shared by the plain and the TLS
// listener: read a request, hand it to the handler, write the reply, again
// while kept alive. Internal to src/server/http (Beast types). The stream
// comes from the derived class (CRTP, as in Beast's advanced_server_flex):
// Stream() for reads and writes, Linger() and Close() for the end of the
// connection, which differ between TCP and TLS. A kept-alive connection
// that waits for its next request is marked idle in the connection table,
// one that is receiving its request incomplete: the table closes idle ones
// first, then the oldest incomplete ones, when descriptors run short.
#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/send_queue.h"
#include "server/http/connections.h"
#include "server/http/exchange.h"
#include "server/http/http_server.h"
#include "base/metrics.h"

namespace ls::server::http_detail {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

// How long a closing connection waits for the peer to finish sending, so
// that an error reply is read before the socket goes away.
constexpr auto kLingerTime = std::chrono::seconds(2);
// The first read of a kept-alive connection's next request; a request line
// with its header fits most of the time, the parser reads the rest.
constexpr std::size_t kIdleReadSize = 2048;
// What a client may send ahead while its throttled reply waits.
constexpr std::size_t kDelayedReadLimit = 4 * kIdleReadSize;

// The deadlines of one io_context's connections, checked by one timer
// every period: a read or write past its connection's deadline ends with
// the connection closed, at most a period late. Beast's own per-stream
// timer cost two timer updates and a cancelled wait for every request.
// Used on the context's own thread only. Deadlines measure progress: the
// idle wait, the reading of a request, and each step of a reply's write
// have one each, so a long reply that keeps moving is never cut.
class Deadlines {
 public:
  using Clock = std::chrono::steady_clock;
  class Client {
   public:
    virtual ~Client() = default;
    // Called every period with the time of the sweep.
    virtual void OnSweep(Clock::time_point now) = 0;
    // The server stops: close unless a reply is being made or written.
    virtual void OnStop() = 0;
  };
  Deadlines(net::io_context& context, std::chrono::milliseconds period)
      : context_(context), timer_(context), period_(period) {}
  net::io_context& Context() const { return context_; }
  // The client is swept until it is gone.
  void Add(std::weak_ptr<Client> client) {
    clients_.push_back(std::move(client));
    if (!armed_) Arm();
  }
  // Tells every connection of the context that the server stops.
  void StopAll() {
    for (const auto& weak : clients_) {
      if (auto client = weak.lock()) client->OnStop();
    }
  }

 private:
  void Arm() {
    armed_ = true;
    timer_.expires_after(period_);
    timer_.async_wait([this](beast::error_code ec) {
      if (ec) return;
      Sweep();
    });
  }
  void Sweep() {
    const auto now = Clock::now();
    size_t kept = 0;
    for (size_t i = 0; i < clients_.size(); ++i) {
      auto client = clients_[i].lock();
      if (!client) continue;
      if (kept != i) clients_[kept] = std::move(clients_[i]);
      ++kept;
      client->OnSweep(now);
    }
    clients_.resize(kept);
    // No connection left: the timer rests until the next one comes.
    armed_ = false;
    if (!clients_.empty()) Arm();
  }

  net::io_context& context_;
  net::steady_timer timer_;
  const std::chrono::milliseconds period_;
  std::vector<std::weak_ptr<Client>> clients_;
  bool armed_ = false;
};

// The sweep period for a request deadline: a tenth of it, within 50 ms to 1 s.
inline std::chrono::milliseconds DeadlinePeriod(std::chrono::milliseconds timeout) {
  return std::clamp(timeout / 10, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
}

// What every connection of one server shares (it outlives them all).
struct Shared {
  RequestHandler handler;
  HttpLimits limits;
  // The Strict-Transport-Security value of replies over TLS.
  std::string strictTransportSecurity;
  // With HTTPS on, a TLS handshake that arrives on the plain port is served
  // too: a browser that has seen HSTS asks for https:// on the port of an
  // http:// address it was given. Null: the plain port speaks HTTP only.
  std::shared_ptr<TlsContext> plainPortTls;
  // Open connections per address and the idle ones; never null.
  std::shared_ptr<ConnectionTable> connections;
  // One per io_context, while the server runs.
  std::vector<std::unique_ptr<Deadlines>> deadlines;
  // Set when the server stops: nothing new is read or answered, the replies
  // being made are written, then each connection closes.
  mutable std::atomic<bool> stopping{false};
  // Connections whose request was read and whose reply is not written yet.
  mutable std::atomic<std::size_t> busy{0};
};

// The peer of an accepted socket; IPv4 peers of the dual-stack socket come
// as IPv4-mapped IPv6 addresses and are shown and judged as IPv4.
Peer PeerOf(const tcp::socket& socket, bool tls);

template <class Derived>
class Session : public IdleConnection, public Deadlines::Client {
 public:
  Session(Peer peer, ConnectionTable::Slot slot, const Shared& shared)
      : peer_(std::move(peer)), slot_(std::move(slot)), shared_(shared) {
    metrics::ConnectionOpened();
  }
  ~Session() override {
    if (mark_ != 0) shared_.connections->Unmark(mark_);
    EndBusy();
    metrics::ConnectionClosed();
  }

  // From the connection's Deadlines, on its own thread.
  void OnSweep(Deadlines::Clock::time_point now) override {
    // A page being made for a client that has gone is not wanted: its
    // maker drops or breaks off the work, and the connection closes.
    if (pageCancel_ &&
        platform::PeerHasClosed(static_cast<std::uintptr_t>(Tcp().socket().native_handle()))) {
      std::exchange(pageCancel_, nullptr)->Cancel();
      return Close();
    }
    if (draining_) {
      // A reply moves while the system's send queue shrinks, though the
      // write waiting for room has not completed (the system wakes it only
      // once much of a large buffer is free, seconds later for a slow
      // reader); and the connection is not idle before the client has read
      // the reply's tail.
      const auto held = platform::SendQueueBytes(
          static_cast<std::uintptr_t>(Tcp().socket().native_handle()));
      if (held && *held < held_ && deadline_ != Deadlines::Clock::time_point::max())
        deadline_ = now + shared_.limits.timeout;
      if (held) held_ = *held;
      if (!held || (*held == 0 && !reply_)) draining_ = false;
    }
    if (now < deadline_) return;
    deadline_ = Deadlines::Clock::time_point::max();
    // What is pending fails, and its handler ends the connection.
    Close();
  }

  // From the connection's Deadlines, on its own thread, when the server
  // stops. A reply being made or written goes out first (OnWrite closes
  // then); a connection closing already finishes by itself.
  void OnStop() override {
    // A body in pieces may go on for minutes: it is broken off.
    if (streaming_) return Close();
    if (busy_ || reply_ || closing_) return;
    Close();
  }

  // From the connection table, on any thread; see IdleConnection.
  void Shed(std::uint64_t mark, metrics::IdleClose reason) override {
    net::post(Tcp().get_executor(), [self = Ptr(), mark, reason] {
      if (self->mark_ != mark) return self->shared_.connections->ShedDeclined();
      // The table has forgotten the mark already.
      self->mark_ = 0;
      self->slot_.MarkShed();
      metrics::CountIdleClosed(reason);
      // A delayed reply's timer would keep the connection (and its slot).
      if (self->delay_) self->delay_->cancel();
      self->Close();
    });
  }

 protected:
  Derived& Self() { return static_cast<Derived&>(*this); }
  std::shared_ptr<Derived> Ptr() { return Self().shared_from_this(); }
  beast::tcp_stream& Tcp() { return beast::get_lowest_layer(Self().Stream()); }

  // The first handler of the connection on its own thread: from now on
  // its Deadlines sweep it and it counts as receiving a request. False
  // (and closed) when the server stops already.
  bool Begin() {
    if (!swept_) {
      swept_ = true;
      for (const auto& d : shared_.deadlines) {
        if (&d->Context() != &net::query(Tcp().get_executor(), net::execution::context)) continue;
        d->Add(Ptr());
        break;
      }
    }
    // Read after Add: a stop that began since has passed this connection by.
    if (shared_.stopping) {
      Close();
      return false;
    }
    MarkIncomplete();
    return true;
  }

  // The deadline from now on, for what is read or written next. Beast's own
  // timer is off then: the one a TLS handshake or the first bytes'
  // detection set would otherwise still run.
  void SetDeadline() {
    Tcp().expires_never();
    deadline_ = Deadlines::Clock::now() + shared_.limits.timeout;
  }
  // No deadline while the handler works or a throttled reply waits.
  void ClearDeadline() { deadline_ = Deadlines::Clock::time_point::max(); }

  // In the connection table: receiving a request, idle, neither.
  void MarkIncomplete() { mark_ = shared_.connections->MarkIncomplete(Ptr(), mark_); }
  void MarkIdle() { mark_ = shared_.connections->MarkIdle(peer_.address, Ptr(), mark_); }
  void Unmark() {
    if (mark_ != 0) shared_.connections->Unmark(std::exchange(mark_, 0));
  }

  void EndBusy() {
    if (busy_) {
      busy_ = false;
      --shared_.busy;
    }
  }

  void ReadHeader() {
    if (mark_ == 0 && !Begin()) return;
    // One deadline for the whole request read.
    SetDeadline();
    ReadRequest();
  }

  // The next request of a kept-alive connection: idle until its first bytes
  // arrive, under a deadline of its own.
  void AwaitNextRequest() {
    SetDeadline();
    if (buffer_.size() != 0) {  // pipelined: already here
      MarkIncomplete();
      return ReadRequest();
    }
    MarkIdle();
    Self().Stream().async_read_some(buffer_.prepare(kIdleReadSize),
                                    beast::bind_front_handler(&Session::OnIdleRead, Ptr()));
  }

  void OnIdleRead(beast::error_code ec, std::size_t n) {
    // Time-out, the peer's close, shed, or the server's stop: nothing of a
    // request was read.
    if (ec) return Close();
    buffer_.commit(n);
    // The request that begins has its own deadline.
    MarkIncomplete();
    SetDeadline();
    ReadRequest();
  }

  // Reads a request under the deadline already set.
  void ReadRequest() {
    parser_.emplace(shared_.limits);
    http::async_read_header(Self().Stream(), buffer_, *parser_,
                            beast::bind_front_handler(&Session::OnHeader, Ptr()));
  }

  void OnHeader(beast::error_code ec, std::size_t) {
    if (ec) return Fail(ec);
    const auto& req = parser_->get();
    if (!WithinHeaderLimits(req, shared_.limits)) {
      // The parser has taken the header out of the buffer: rebuild its
      // request line.
      return Oversized(RequestLine(req));
    }
    if (!TrustedFraming(req.base()) || !HostFieldsValid(req.base())) {
      reply_.emplace(ErrorReply(http::status::bad_request, req.version(), Hsts()));
      return Write();
    }
    if (req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue") &&
        !parser_->is_done()) {
      auto proceed = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                         req.version());
      http::async_write(Self().Stream(), *proceed,
                        [self = Ptr(), proceed](beast::error_code wec, std::size_t) {
                          if (wec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(Self().Stream(), buffer_, *parser_,
                     beast::bind_front_handler(&Session::OnRead, Ptr()));
  }

  void OnRead(beast::error_code ec, std::size_t) {
    if (ec) return Fail(ec);
    ClearDeadline();
    Unmark();
    // A request read whole after the stop began is not answered.
    if (shared_.stopping) return Close();
    busy_ = true;
    ++shared_.busy;
    const Request request = parser_->release();
    parser_.reset();
    HttpResponse response = Respond(shared_.handler, request, peer_);
    const unsigned version = request.version();
    const bool keepAlive = request.keep_alive();
    const bool head = request.method() == http::verb::head;
    if (response.pieces) return StartPieces(std::move(response), version, keepAlive, head);
    if (response.deferred) {
      // The reply comes from another thread; it is built and written on
      // this connection's own executor. Nothing else is read meanwhile.
      pageCancel_ = response.cancel;
      StartDeferred(response, [self = Ptr(), version, keepAlive, head](HttpResponse r) {
        net::post(self->Tcp().get_executor(),
                  [self, r = std::move(r), version, keepAlive, head]() mutable {
                    self->pageCancel_.reset();
                    if (r.noReply) return self->Close();
                    const auto delay = r.delay;
                    self->reply_.emplace(
                        BuildReply(std::move(r), version, keepAlive, head, self->Hsts()));
                    self->Send(delay);
                  });
      });
      return;
    }
    if (response.noReply) return Close();
    reply_.emplace(BuildReply(response, version, keepAlive, head, Hsts()));
    Send(response.delay);
  }

  // Writes the reply built, after its delay when it has one (a throttled
  // sign-in). The wait holds no place that others need: the connection
  // counts as idle meanwhile, so that a new connection of the same address
  // at its cap sheds it (a licence request is never refused for sign-ins
  // waiting out their throttle), and a client that closes ends the wait and
  // gives its slot back at once.
  void Send(std::chrono::milliseconds delay) {
    if (delay.count() <= 0) return Write();
    Tcp().expires_never();
    ClearDeadline();
    if (!delay_) delay_.emplace(Tcp().get_executor());
    delay_->expires_after(delay);
    delayOver_ = false;
    delay_->async_wait([self = Ptr()](beast::error_code wec) {
      if (wec) return self->Close();
      self->delayOver_ = true;
      // The watch's read ends first; it writes then.
      if (self->watching_) return self->Tcp().cancel();
      self->Write();
    });
    MarkIdle();
    WatchWhileDelayed();
  }

  // Reads while a delayed reply waits: the peer's close (or a reset) ends
  // the connection; bytes of a next request are kept for it. Enough of them
  // end the watch, and the reply then simply waits.
  void WatchWhileDelayed() {
    if (buffer_.size() >= kDelayedReadLimit) return;
    watching_ = true;
    Self().Stream().async_read_some(
        buffer_.prepare(kIdleReadSize), [self = Ptr()](beast::error_code ec, std::size_t n) {
          self->watching_ = false;
          if (!ec) self->buffer_.commit(n);
          if (self->delayOver_) return self->Write();
          if (ec) {
            self->delay_->cancel();
            return self->Close();
          }
          self->WatchWhileDelayed();
        });
  }

  void Oversized(std::string_view start) {
    reply_.emplace(OversizedHeaderReply(start, shared_.limits, Hsts()));
    Write();
  }

  void Fail(beast::error_code ec) {
    if (ec == http::error::header_limit && parser_ && parser_->FieldsTooLarge()) {
      // The request line was parsed, and taken out of the buffer.
      return Oversized(RequestLine(parser_->get()));
    }
    if (ec == http::error::header_limit) {
      // Over Beast's limit the header was never parsed: read its start raw.
      const auto data = buffer_.data();
      return Oversized(std::string_view(static_cast<const char*>(data.data()), data.size()));
    }
    if (ec == http::error::bad_method) {
      // Empty lines before a request line are ignored (a client may end a
      // body with an extra CRLF); the deadline set for this request holds.
      const auto data = buffer_.data();
      const std::size_t skip =
          LeadingEmptyLines(std::string_view(static_cast<const char*>(data.data()), data.size()));
      if (skip != 0) {
        buffer_.consume(skip);
        return ReadRequest();
      }
    }
    const auto status = ReadFailureStatus(ec);
    if (!status) return Close();
    const unsigned version = parser_ && parser_->is_header_done() ? parser_->get().version() : 11;
    reply_.emplace(ErrorReply(*status, version, Hsts()));
    Write();
  }

  // Writes the reply step by step, each step under a deadline of its own:
  // a client that keeps reading gets the whole reply however long it takes,
  // one that stops reading for the time-out is closed.
  void Write() {
    Unmark();  // an error reply to a request still arriving
    SetDeadline();
    draining_ = true;
    held_ = SIZE_MAX;
    std::visit(
        [this](auto& message) {
          using Message = std::decay_t<decltype(message)>;
          if constexpr (!std::is_same_v<Message, http::response<http::file_body>>) {
            // Over TLS, Beast's serializer: after a partial write the buffers
            // left start with the emptied head, of which the flat_stream
            // under SSL writes nothing, and a write loop takes that 0 as the
            // end (a reply over 16 KiB lost its body). SSL copies every byte
            // anyway.
            if (!peer_.tls) {
              // A reply held in memory: its head and body in gathered writes.
              head_ = SerializedHead(message.base());
              pending_ = {net::buffer(head_), BodyBuffer(message)};
              return WriteGathered();
            }
          }
          using Serializer =
              http::serializer<false, typename Message::body_type, typename Message::fields_type>;
          WriteSerialized(std::make_shared<Serializer>(message));
        },
        reply_->message);
  }

  void WriteGathered() {
    Self().Stream().async_write_some(
        pending_, [self = Ptr()](beast::error_code ec, std::size_t n) {
          if (ec) return self->OnWrite(ec);
          for (auto& b : self->pending_) {
            const std::size_t k = std::min(n, b.size());
            b += k;
            n -= k;
          }
          if (self->pending_[0].size() == 0 && self->pending_[1].size() == 0)
            return self->OnWrite(ec);
          self->SetDeadline();  // it moved
          self->WriteGathered();
        });
  }

  template <class Serializer>
  void WriteSerialized(std::shared_ptr<Serializer> serializer) {
    http::async_write_some(
        Self().Stream(), *serializer,
        [self = Ptr(), serializer](beast::error_code ec, std::size_t) mutable {
          if (ec || serializer->is_done()) {
            serializer.reset();  // before the message it refers to
            return self->OnWrite(ec);
          }
          self->SetDeadline();  // it moved
          self->WriteSerialized(serializer);
        });
  }

  void OnWrite(beast::error_code ec) {
    ClearDeadline();
    const bool close = reply_->close;
    reply_.reset();
    EndBusy();
    if (ec) return Close();
    if (close || shared_.stopping) {
      closing_ = true;
      return Self().Linger();
    }
    AwaitNextRequest();
  }

  // A body in pieces: the head, then each piece as it comes (one chunk
  // each), the next asked for only once the last is written, so a slow
  // reader holds one piece and the maker waits for it.
  void StartPieces(HttpResponse response, unsigned version, bool keepAlive, bool head) {
    bool close = false;
    head_ = PiecesHead(response, version, keepAlive, Hsts(), close);
    piecesClose_ = close;
    piecesChunked_ = version >= 11;
    if (!head) pieces_ = std::move(response.pieces);
    streaming_ = true;
    Unmark();
    pending_ = {net::buffer(head_), net::const_buffer()};
    WritePiece(false);
  }

  // Writes pending_ (the head, or a chunk with its framing) under the
  // write deadline; last: the body ends with it.
  void WritePiece(bool last) {
    SetDeadline();
    draining_ = true;
    held_ = SIZE_MAX;
    const std::array<net::const_buffer, 3> buffers = {pending_[0], pending_[1],
                                                      net::buffer(piecesTail_)};
    net::async_write(Self().Stream(), buffers,
                     [self = Ptr(), last](beast::error_code ec, std::size_t) {
                       if (ec) return self->Close();
                       if (last || !self->pieces_) return self->EndPieces();
                       self->NextPiece();
                     });
  }

  void NextPiece() {
    // The maker's time is not the client's: no deadline while it works.
    ClearDeadline();
    piecesTail_.clear();
    pieces_([self = Ptr()](std::string piece, bool ok) {
      net::post(self->Tcp().get_executor(), [self, piece = std::move(piece), ok]() mutable {
        self->OnPiece(std::move(piece), ok);
      });
    });
  }

  void OnPiece(std::string piece, bool ok) {
    if (!ok) return Close();  // broken off: the client sees no end of the body
    piece_ = std::move(piece);
    const bool last = piece_.empty();
    if (piecesChunked_) {
      if (last) {
        head_ = "0\r\n\r\n";
      } else {
        char size[24];
        std::snprintf(size, sizeof size, "%zx\r\n", piece_.size());
        head_ = size;
        piecesTail_ = "\r\n";
      }
    } else {
      head_.clear();
    }
    pending_ = {net::buffer(head_), net::buffer(piece_)};
    WritePiece(last);
  }

  void EndPieces() {
    ClearDeadline();
    streaming_ = false;
    pieces_ = nullptr;
    piece_.clear();
    piece_.shrink_to_fit();
    EndBusy();
    if (piecesClose_ || shared_.stopping) {
      closing_ = true;
      return Self().Linger();
    }
    AwaitNextRequest();
  }

  void Close() { Self().Close(); }

  // Replies over TLS carry HSTS and mark their cookies Secure.
  std::string_view Hsts() const {
    return peer_.tls ? std::string_view(shared_.strictTransportSecurity) : std::string_view();
  }

  const Peer peer_;
  ConnectionTable::Slot slot_;
  const Shared& shared_;
  std::uint64_t mark_ = 0;  // idle or receiving a request: its mark in the connection table
  bool busy_ = false;      // counted in Shared::busy
  bool closing_ = false;   // lingering after its last reply
  bool draining_ = false;  // a reply is being written, or its tail still sent
  std::size_t held_ = 0;   // the send queue at the last sweep
  Deadlines::Clock::time_point deadline_ = Deadlines::Clock::time_point::max();
  bool swept_ = false;  // added to its context's Deadlines
  // While a deferred reply is made: cancelled when the client closes.
  std::shared_ptr<CancelToken> pageCancel_;
  std::optional<net::steady_timer> delay_;  // made on first use, on the stream's executor
  bool delayOver_ = false;  // the delayed reply's wait has ended
  bool watching_ = false;   // a read watches the peer while the reply waits
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::optional<Reply> reply_;
  std::string head_;  // the head of the reply being written
  std::array<net::const_buffer, 2> pending_;  // what is left of a gathered write
  std::array<char, 4096> drain_{};
  // A body in pieces (StartPieces).
  std::function<void(HttpResponse::PieceSink)> pieces_;
  std::string piece_, piecesTail_;
  bool streaming_ = false, piecesChunked_ = true, piecesClose_ = false;
};

// Serves one accepted TLS connection: the handshake (under the request
// deadline), then the session loop. In tls_openssl.cpp, or tls_none.cpp in
// a build without HTTPS (where no TLS listener is ever started).
void ServeTls(tcp::socket&& socket, Peer peer, ConnectionTable::Slot slot, const Shared& shared,
              TlsContext& context);
// The same for a connection of the plain port whose first bytes (read into
// buffer) are a TLS handshake.
void ServeTlsDetected(beast::tcp_stream&& stream, beast::flat_buffer&& buffer, Peer peer,
                      ConnectionTable::Slot slot, const Shared& shared, TlsContext& context);

}  // namespace ls::server::http_detail
