#include "server/tlsdm.h"

#include "platform/platform.h"
#include "licensing/group_commit.h"
#include "server/http/http_server.h"
#include "server/render.h"
#include "server/router.h"
#include "support/error.h"
#include "support/int_conv.h"

namespace ls::server {
namespace {

// Event id of a start-up failure in the event log.
constexpr int kStartupFailedEvent = 1;

}  // namespace

std::string ReadWholeFile(const std::string& path) {
  std::string bytes, failure;
  if (!platform::ReadFileBytes(path, bytes, failure))
    throw Error("Cannot open file \"" + path + "\". " + failure);
  return bytes;
}

std::string ExpandPathMacros(std::string_view text) {
  return ReplaceAll(text, "<CommonDocumentsDir>",
                    platform::SpecialFolderPath(platform::kCommonDocuments));
}

TLSDM::TLSDM() {
  try {
    DataModuleCreate();
  } catch (const std::exception& e) {
    // The start-up ends at the failing step; the module stays as it is.
    startupError_ = e.what();
    platform::WriteEvent(platform::ExecutableFileName(), platform::EventType::Error, 0,
                         kStartupFailedEvent, startupError_);
  }
}

TLSDM::TLSDM(Offline, std::string exeDir) {
  FExeDir = std::move(exeDir);
  FHTMLDir = FExeDir + "/HTML";
  FPortFile = FExeDir + "/Settings/port.ini";
  FTableStart = BuildTableStart();
  licences_ = std::make_unique<GroupCommit>([this]() -> storage::Store& { return Data(); },
                                            RequestLock, GroupCommit::Options());
}

TLSDM::~TLSDM() {
  // Stop listening, close the connections and join the workers first, so no
  // request is in progress when the database goes.
  if (IdHTTPServer) {
    IdHTTPServer->Stop();
    IdHTTPServer.reset();
  }
  // Records what is queued while the database is still open.
  if (licences_) licences_->Stop();
  if (store_) {
    store_->adc.Close();
    store_.reset();
  }
}

void TLSDM::DataModuleCreate() {
  FExeDir = platform::ExecutableDir();
  FHTMLDir = FExeDir + "/HTML";
  FPortFile = FExeDir + "/Settings/port.ini";
  if (store_) store_->adc.Close();
  const int port = GetPort();
  licences_ = std::make_unique<GroupCommit>([this]() -> storage::Store& { return Data(); },
                                            RequestLock);
  // Requests that arrive from the listener's activation on wait until the
  // connection attempt has ended.
  std::unique_lock<std::mutex> lock(RequestLock);
  IdHTTPServer = std::make_unique<HttpServer>(
      [this](const HttpRequest& request, HttpResponse& response) {
        IdHTTPServerCommandGet(*this, request, response);
      });
  // Licence requests still waiting for their group hold their
  // connections: they are answered before the connections go.
  IdHTTPServer->SetBeforeClose([this] { licences_->Stop(); });
  IdHTTPServer->Start(port);
  Connect();
}

void TLSDM::adcBeforeConnect() {
  connectionString_ = storage::DefaultDatabasePath();
  FTableStart = BuildTableStart();
}

void TLSDM::Connect() {
  if (!store_) store_ = std::make_unique<storage::Store>();
  adcBeforeConnect();
  try {
    store_->adc.Open(connectionString_);
    connectError_.clear();
  } catch (const std::exception& e) {
    connectError_ = e.what();
    throw;
  }
}

storage::Store& TLSDM::Data() {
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

bool TLSDM::Listening() const { return IdHTTPServer && IdHTTPServer->Listening(); }

int TLSDM::BoundPort() const { return IdHTTPServer ? IdHTTPServer->Port() : 0; }

}  // namespace ls::server
