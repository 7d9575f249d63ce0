#pragma once
// The HTTP listener behind the server module. No Beast or Asio types here:
// this header is included outside src/server/http.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/http_types.h"
#include "support/settings.h"

namespace ls::server {

struct HttpLimits {
  size_t headerLimit = 8 * 1024;    // header fields and the request line without its target
  // The request target on its own: a licence request carries its parameter
  // in the query, up to the codec's 81,920 digits.
  size_t targetLimit = 96 * 1024;
  // The document whose over-long requests are answered with its own empty
  // reply, as for any parameter that does not decode, instead of 431.
  std::string_view longTargetDocument = "/getlicense.html";
  size_t bodyLimit = 1024 * 1024;   // request body
  // How long each of these may last: the idle wait of a kept-alive
  // connection, the reading of one request, and each step of a reply's
  // write (the client reading nothing of it); a reply that keeps moving is
  // written whole however long it takes.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Connections one client address may hold; 0: no cap.
  size_t maxConnectionsPerAddress = 64;
};

// The limits of the [http] settings: LS_HTTP_TIMEOUT replaces the
// time-out when set, max_connections_per_address the cap.
HttpLimits LimitsOf(const settings::Http& http);

using RequestHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

// A server certificate with its private key and our TLS parameters, loaded
// and checked; OpenSSL stays inside src/server/http.
class TlsContext;

// Whether this build can serve HTTPS (a build without OpenSSL's libssl has
// no TLS listener).
bool TlsAvailable();
// Loads the certificate (PEM, the server's first, then any chain) and its
// private key (PEM). Raises an error that names the file and OpenSSL's
// reason: a missing or unreadable file, no certificate or key in it, a key
// that does not belong to the certificate.
std::shared_ptr<TlsContext> LoadTlsContext(const std::string& certificateFile,
                                           const std::string& keyFile);

// Whether the certificate of a loaded context holds the host name or IP
// address (its wildcards as TLS clients match them).
bool CertificateCovers(TlsContext& context, std::string_view host);

// The second listener of a server that also speaks HTTPS.
struct TlsListener {
  int port = 0;
  std::shared_ptr<TlsContext> context;
  // The Strict-Transport-Security value every reply over TLS carries.
  std::string strictTransportSecurity;
};

// A keep-alive HTTP/1.1 server: one io_context and one thread per core, each
// connection on one of them from accept to close. The handler runs
// synchronously on the connection's thread (or defers its reply).
class HttpServer {
 public:
  explicit HttpServer(RequestHandler handler, HttpLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the port on one IP address, or with an empty address on all IPv4
  // and IPv6 addresses, and starts serving. Raises "Could not bind socket.
  // Address and port are already in use.", and for an address that is no IP
  // address or none of this host's, a message that says so. With tls, also
  // listens for HTTPS on its port (same address, threads and handler); a
  // failure to bind it names that port, and nothing listens then.
  void Start(int port, std::string_view address = {}, const TlsListener* tls = nullptr);
  // How long Stop waits by default for the replies being made to go out.
  static constexpr std::chrono::milliseconds kStopGrace{2500};
  // Stops accepting and reading requests and closes idle connections; the
  // replies being made are written (for at most grace), then every
  // connection is closed and the threads joined.
  void Stop(std::chrono::milliseconds grace = kStopGrace);
  // Called by Stop once nothing new is read, while the threads still write
  // replies, and before the connections are destroyed: whatever holds the
  // sink of a deferred reply must call or drop it here (a connection cannot
  // outlive the server). A sink called here still has its reply written.
  void SetBeforeClose(std::function<void()> drain);
  bool Listening() const;
  int Port() const;
  // The bound HTTPS port; 0 without one.
  int TlsPort() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Feeds raw request bytes through the same parsing, handler call and reply
// building as a connection, and returns the serialised replies (several for
// pipelined requests). For the fuzz target and the tests.
std::string ExchangeRaw(const RequestHandler& handler, std::string_view raw,
                        const HttpLimits& limits = HttpLimits());

}  // namespace ls::server
