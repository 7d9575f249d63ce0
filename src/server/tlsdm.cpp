#include "server/tlsdm.h"

#include <array>
#include <chrono>

#include "platform/accounts.h"
#include "platform/platform.h"
#include "server/http/http_server.h"
#include "server/https.h"
#include "server/page_builder.h"
#include "server/render.h"
#include "server/router.h"
#include "support/audit.h"
#include "base/error.h"
#include "base/int_conv.h"
#include "support/settings.h"
#include "base/text.h"

namespace ls::server {
namespace {

// Event id of a start-up failure in the event log.
constexpr int kStartupFailedEvent = 1;
// Event id of a metrics token file that was refused (the server still starts).
constexpr int kMetricsTokenRefusedEvent = 2;

std::string Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
}

}  // namespace

namespace {
[[noreturn]] void CannotOpen(const std::string& path, const std::string& failure) {
  throw Error("Cannot open file \"" + path + "\". " + failure);
}
}  // namespace

std::string ReadWholeFile(const std::string& path) {
  std::string bytes, failure;
  if (!platform::ReadFileBytes(path, bytes, failure)) CannotOpen(path, failure);
  return bytes;
}

FileCache::Bytes ReadKeptFile(FileCache& files, const std::string& path,
                              const std::string& source) {
  std::string failure;
  auto bytes = files.Read(path, source, failure);
  if (!bytes) CannotOpen(source, failure);
  return bytes;
}

std::string ExpandPathMacros(std::string_view text) {
  return ReplaceAll(text, "<CommonDocumentsDir>",
                    platform::SpecialFolderPath(platform::kCommonDocuments));
}

TLSDM::TLSDM(const RouteMaker& routes) {
  try {
    DataModuleCreate(routes);
  } catch (const std::exception& e) {
    // The start-up ends at the failing step; the module stays as it is.
    startupError_ = e.what();
    platform::WriteEvent(platform::ExecutableFileName(), platform::EventType::Error, 0,
                         kStartupFailedEvent, startupError_);
  }
}

void TLSDM::ApplyGuardSettings() {
  Guards = ReadGuardSettings();
  SignIn.Configure(Guards);
}

TLSDM::TLSDM(Offline, std::string exeDir, const RouteMaker& routes) {
  ApplyGuardSettings();
  Html.SetExeDir(std::move(exeDir));
  FPortFile = Html.FExeDir + "/Settings/port.ini";
  FTableStart = BuildTableStart();
  if (routes) routes_ = routes(*this);
}

void TLSDM::StopModules() {
  for (const auto& stop : routes_.onStop) stop();
}

TLSDM::~TLSDM() {
  // Stop listening, let the licence groups in flight commit and the replies
  // being made go out (within the listener's grace, half the wait hint the
  // service reports while it stops), close the connections and join the
  // workers first, so no request is in progress when the database goes.
  if (IdHTTPServer) {
    IdHTTPServer->Stop();
    IdHTTPServer.reset();
  }
  // Records what is queued while the database is still open.
  StopModules();
  pages_.reset();
  // The modules behind the routes go before the database they write to.
  routes_ = RouteTable();
  if (store_) {
    store_->adc.Close();
    store_.reset();
  }
  // The last failed sign-ins of a flood are summed up before the process goes.
  audit::Flush();
}

void TLSDM::DataModuleCreate(const RouteMaker& routes) {
  Html.SetExeDir(platform::ExecutableDir());
  FPortFile = Html.FExeDir + "/Settings/port.ini";
  if (store_) store_->adc.Close();
  const int port = GetPort();
  std::string address = Trim(settings::GetString("http", "listen_address", ""));
  if (address == "*") address.clear();  // all addresses, as without the key
  // The certificate and key are loaded before anything listens: a server
  // whose HTTPS cannot work does not start half-way on plain HTTP.
  const HttpsSettings https = ConfiguredHttps();
  TlsListener tls;
  if (https.port != 0) {
    if (https.port == port)
      throw Error("The HTTPS port " + std::to_string(https.port) +
                  " ([https] port of " + settings::FilePath() +
                  ") is the port of " + FPortFile + "; give HTTPS a port of its own");
    try {
      tls.context = LoadTlsContext(https.certificateFile, https.keyFile);
    } catch (const std::exception& e) {
      throw Error(std::string(e.what()) + " ([https] of " + settings::FilePath() +
                  "; lsctl make-certificate writes a self-signed one)");
    }
    tls.port = https.port;
    tls.strictTransportSecurity = https.StrictTransportSecurity();
    FHttpsHosts = ConfiguredHttpsHosts(
        [context = tls.context](std::string_view host) { return CertificateCovers(*context, host); });
  }
  LoadMetricsToken();
  SignIn.PrepareDeviceCookies(false);
  pages_ = std::make_unique<PageBuilder>();
  ApplyGuardSettings();
  // The modules start over the settings just read, before anything listens.
  if (routes) routes_ = routes(*this);
  // Requests that arrive from the listener's activation on wait until the
  // connection attempt has ended.
  std::unique_lock<std::mutex> lock(RequestLock);
  IdHTTPServer = std::make_unique<HttpServer>(
      [this](const HttpRequest& request, HttpResponse& response) {
        IdHTTPServerCommandGet(*this, request, response);
      });
  // Called on stop, once no new request is read: the licence requests
  // already taken are recorded and their replies still written, before the
  // connections go. A page being built finishes and is sent; queued ones
  // are dropped with their connections.
  IdHTTPServer->SetBeforeClose([this] {
    StopModules();
    pages_->Stop();
  });
  // Read by the listener's threads from the first request on.
  FHttpsPort = tls.port;
  try {
    IdHTTPServer->Start(port, address, tls.context ? &tls : nullptr);
  } catch (const std::exception& e) {
    if (address.empty()) throw;
    throw Error(std::string(e.what()) + " (listen_address in [http] of " + settings::FilePath() +
                " or LS_HTTP_LISTEN_ADDRESS)");
  }
  Connect();
}

void TLSDM::adcBeforeConnect() {
  // The SQLite file, or the PostgreSQL database of [database] postgres.
  location_ = storage::ConfiguredLocation();
  FTableStart = BuildTableStart();
}

void TLSDM::Connect() {
  if (!store_) store_ = std::make_unique<storage::Store>();
  adcBeforeConnect();
  try {
    store_->adc.Open(location_);
    connectError_.clear();
  } catch (const std::exception& e) {
    connectError_ = e.what();
    throw;
  }
}

storage::Store& TLSDM::Data() {
  if (store_ && store_->adc.IsOpen()) {
    // Another program may have removed or replaced the file (or its -wal)
    // since: work on the file at the path, never on one nobody sees.
    if (const auto change = store_->adc.CheckFile(); change != storage::Connection::FileChange::None)
      store_->adc.FollowPath(change);
  }
  if (!store_ || !store_->adc.IsOpen()) {
    try {
      Connect();
    } catch (const std::exception&) {
      throw Error(connectError_.empty() ? std::string("The database is not connected.")
                                        : connectError_);
    }
  }
  return *store_;
}

int TLSDM::GetPort() {
  const std::string text = ReadWholeFile(FPortFile);
  const int32_t port = StrToInt(text);
  // Port 0 would listen on a port chosen by the system, which no client knows.
  if (port < 1 || port > 65535)
    throw Error("'" + text + "' is not a valid port number (1 to 65535)");
  return port;
}

void TLSDM::LoadMetricsToken() {
  metricsToken_.clear();
  std::string file = settings::GetString("metrics", "token_file", "Settings/metrics.token");
  if (!file.empty() && file.front() != '/') file = Html.FExeDir + "/" + file;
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

std::string TLSDM::CheckDatabase() {
  try {
    Data().adc.Ping();
    // The database answers; the licence endpoint's latest commits may still
    // fail (a full disk).
    return routes_.writeFailure ? routes_.writeFailure() : std::string();
  } catch (const std::exception&) {
    // "missing" only when nothing is there: a folder the account may not
    // open hides the file without it being gone.
    const std::string path = storage::DefaultDatabasePath();
    return platform::StatFile(path).found || !platform::DatabaseAccessProblem(path).empty()
               ? "cannot be opened"
               : "missing";
  }
}

bool TLSDM::Listening() const { return IdHTTPServer && IdHTTPServer->Listening(); }

int TLSDM::BoundPort() const { return IdHTTPServer ? IdHTTPServer->Port() : 0; }

int TLSDM::BoundTlsPort() const { return IdHTTPServer ? IdHTTPServer->TlsPort() : 0; }

}  // namespace ls::server
