#pragma once
// The module's listener: the HTTP server (with HTTPS on its own port when
// configured), what the router asks of it for every request (the HTTPS
// port and hosts of the console's redirect, the metrics token), and the
// thread that builds big pages for its connections.
//
// No lock of its own: everything is set by the start-up before the server
// listens and only read from then on, by the listener's threads among
// others; Stop is the teardown's.
#include <functional>
#include <memory>
#include <string>

#include "server/https.h"
#include "server/http/http_server.h"

namespace ls::server {

class PageBuilder;

class Listener {
 public:
  Listener();
  ~Listener();  // Stop
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The port portFile holds; raises "Cannot open file" or "'...' is not a
  // valid port number (1 to 65535)".
  static int GetPort(const std::string& portFile);
  // Reads what the server will listen on: the port of portFile, [http]
  // listen_address, the [https] settings with the certificate and key
  // (a server whose HTTPS cannot work does not start half-way on plain
  // HTTP), the HTTPS hosts and the metrics token (its file relative to
  // exeDir). Raises the first setting that cannot work.
  void Configure(const std::string& portFile, const std::string& exeDir,
                 const settings::Http& http, const settings::Https& https,
                 const settings::Metrics& metrics);
  // Starts serving with handler. beforeClose runs on Stop once no new
  // request is read (HttpServer::SetBeforeClose), before the page builder
  // stops. Raises when the ports cannot be bound.
  void Start(RequestHandler handler, std::function<void()> beforeClose);
  // Stops listening, lets the replies being made go out (within the
  // server's grace), closes the connections, joins the workers and the
  // page builder. Nothing of the listener runs afterwards.
  void Stop();

  bool Listening() const;
  int BoundPort() const;
  int BoundTlsPort() const;
  // The thread that builds big pages outside RequestLock; null before
  // Configure (a module without a listener builds on the caller's thread).
  PageBuilder* Pages() { return pages_.get(); }
  // The bearer token that opens /metrics to peers other than loopback; empty
  // when none is set (or its file was refused), so only loopback may scrape.
  const std::string& MetricsToken() const { return metricsToken_; }

  // The HTTPS port of [https] port; 0 when HTTPS is off. With it set, the
  // console's requests over plain HTTP are redirected there.
  int FHttpsPort = 0;
  // The hosts that redirect may name (set with FHttpsPort).
  HttpsHosts FHttpsHosts;

 private:
  void LoadMetricsToken(const std::string& exeDir, std::string file);

  int port_ = 0;
  std::string address_;
  HttpLimits limits_;
  TlsListener tls_;
  std::string metricsToken_;
  std::unique_ptr<PageBuilder> pages_;
  std::unique_ptr<HttpServer> IdHTTPServer;
};

}  // namespace ls::server
