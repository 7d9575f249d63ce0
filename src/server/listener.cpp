#include "server/listener.h"

#include <string_view>

#include "base/error.h"
#include "base/int_conv.h"
#include "platform/platform.h"
#include "server/page_builder.h"
#include "server/file_cache.h"
#include "support/settings.h"

namespace ls::server {
namespace {

// Event id of a metrics token file that was refused (the server still starts).
constexpr int kMetricsTokenRefusedEvent = 2;

std::string Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
}

}  // namespace

Listener::Listener() = default;

Listener::~Listener() { Stop(); }

int Listener::GetPort(const std::string& portFile) {
  const std::string text = ReadWholeFile(portFile);
  const int32_t port = StrToInt(text);
  // Port 0 would listen on a port chosen by the system, which no client knows.
  if (port < 1 || port > 65535)
    throw Error("'" + text + "' is not a valid port number (1 to 65535)");
  return port;
}

void Listener::Configure(const std::string& portFile, const std::string& exeDir,
                         const settings::Http& http, const settings::Https& httpsSettings,
                         const settings::Metrics& metrics) {
  port_ = GetPort(portFile);
  limits_ = LimitsOf(http);
  address_ = http.listenAddress;
  if (address_ == "*") address_.clear();  // all addresses, as without the key
  // The certificate and key are loaded before anything listens: a server
  // whose HTTPS cannot work does not start half-way on plain HTTP.
  const HttpsSettings https = HttpsOf(httpsSettings);
  if (https.port != 0) {
    if (https.port == port_)
      throw Error("The HTTPS port " + std::to_string(https.port) +
                  " ([https] port of " + settings::FilePath() +
                  ") is the port of " + portFile + "; give HTTPS a port of its own");
    try {
      tls_.context = LoadTlsContext(https.certificateFile, https.keyFile);
    } catch (const std::exception& e) {
      throw Error(std::string(e.what()) + " ([https] of " + settings::FilePath() +
                  "; lsctl make-certificate writes a self-signed one)");
    }
    tls_.port = https.port;
    tls_.strictTransportSecurity = https.StrictTransportSecurity();
    FHttpsHosts = HttpsHostsOf(httpsSettings, [context = tls_.context](std::string_view host) {
      return CertificateCovers(*context, host);
    });
  }
  LoadMetricsToken(exeDir, metrics.tokenFile);
  pages_ = std::make_unique<PageBuilder>();
}

void Listener::Start(RequestHandler handler, std::function<void()> beforeClose) {
  IdHTTPServer = std::make_unique<HttpServer>(std::move(handler), limits_);
  // Called on stop, once no new request is read: the licence requests
  // already taken are recorded and their replies still written, before the
  // connections go. A page being built finishes and is sent; queued ones
  // are dropped with their connections.
  IdHTTPServer->SetBeforeClose([this, beforeClose = std::move(beforeClose)] {
    beforeClose();
    pages_->Stop();
  });
  // Read by the listener's threads from the first request on.
  FHttpsPort = tls_.port;
  try {
    IdHTTPServer->Start(port_, address_, tls_.context ? &tls_ : nullptr);
  } catch (const std::exception& e) {
    if (address_.empty()) throw;
    throw Error(std::string(e.what()) + " (listen_address in [http] of " + settings::FilePath() +
                " or LS_HTTP_LISTEN_ADDRESS)");
  }
}

void Listener::Stop() {
  if (IdHTTPServer) {
    IdHTTPServer->Stop();
    IdHTTPServer.reset();
  }
  pages_.reset();
}

bool Listener::Listening() const { return IdHTTPServer && IdHTTPServer->Listening(); }

int Listener::BoundPort() const { return IdHTTPServer ? IdHTTPServer->Port() : 0; }

int Listener::BoundTlsPort() const { return IdHTTPServer ? IdHTTPServer->TlsPort() : 0; }

void Listener::LoadMetricsToken(const std::string& exeDir, std::string file) {
  metricsToken_.clear();
  if (!file.empty() && file.front() != '/') file = exeDir + "/" + file;
  try {
    const auto content = platform::ReadPrivateFile(file);
    if (!content) return;
    metricsToken_ = Trim(*content);
    if (metricsToken_.empty()) throw Error("The metrics token file \"" + file + "\" is empty");
  } catch (const std::exception& e) {
    // Only /metrics from other hosts depends on it: the server still starts,
    // and such scrapes stay refused until the file is put right.
    metricsToken_.clear();
    platform::WriteEvent(platform::ExecutableFileName(), platform::EventType::Error, 0,
                         kMetricsTokenRefusedEvent,
                         std::string(e.what()) + ". /metrics answers loopback only.");
  }
}

}  // namespace ls::server
