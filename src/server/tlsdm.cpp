#include "server/tlsdm.h"

#include "platform/platform.h"
#include "server/render.h"
#include "server/router.h"
#include "support/audit.h"
#include "base/error.h"

namespace ls::server {
namespace {

// Event id of a start-up failure in the event log.
constexpr int kStartupFailedEvent = 1;

}  // namespace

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
  Database.Configure(Settings.database);
  guards_ = GuardSettingsOf(Settings.session, Settings.signin, Settings.licensing);
  SignIn.Configure(guards_);
}

TLSDM::TLSDM(Offline, std::string exeDir, const RouteMaker& routes, settings::Snapshot settings)
    : Settings(std::move(settings)) {
  ApplyGuardSettings();
  Html.SetExeDir(std::move(exeDir));
  FPortFile = Html.FExeDir + "/Settings/port.ini";
  FTableStart = BuildTableStart();
  if (routes) routes_ = routes(*this);
}

RequestServices TLSDM::Services() {
  return {SignIn, Html, Database, RequestLock, Listener.Pages(), guards_, FTableStart, Settings};
}

void TLSDM::StopModules() {
  for (const auto& stop : routes_.onStop) stop();
}

TLSDM::~TLSDM() {
  // Stop listening, let the licence groups in flight commit and the replies
  // being made go out (within the listener's grace, half the wait hint the
  // service reports while it stops), close the connections and join the
  // workers first, so no request is in progress when the database goes.
  Listener.Stop();
  // Records what is queued while the database is still open.
  StopModules();
  // The modules behind the routes go before the database they write to.
  routes_ = RouteTable();
  Database.Close();
  // The last failed sign-ins of a flood are summed up before the process goes.
  audit::Flush();
}

void TLSDM::DataModuleCreate(const RouteMaker& routes) {
  Html.SetExeDir(platform::ExecutableDir());
  FPortFile = Html.FExeDir + "/Settings/port.ini";
  // Read once: every service and module below works from this snapshot.
  Settings = settings::Read();
  Listener.Configure(FPortFile, Html.FExeDir, Settings.http, Settings.https, Settings.metrics);
  SignIn.PrepareDeviceCookies(false);
  ApplyGuardSettings();
  // The modules start over the settings just read, before anything listens.
  if (routes) routes_ = routes(*this);
  // Requests that arrive from the listener's activation on wait until the
  // connection attempt has ended.
  std::unique_lock<std::mutex> lock(RequestLock);
  // The modules' stops run once no new request is read, before the
  // connections go (Listener::Start).
  Listener.Start(
      [this](const HttpRequest& request, HttpResponse& response) {
        IdHTTPServerCommandGet(*this, request, response);
      },
      [this] { StopModules(); });
  FTableStart = BuildTableStart();
  for (const auto& started : routes_.onStarted) started();
  Database.Connect();
}

}  // namespace ls::server
