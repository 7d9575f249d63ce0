#pragma once
// The server module: its paths and RequestLock, and the services it is made
// of: the listener, the database, the remembered sign-in and the HTML
// folder. One instance while the service runs.
#include <cstdint>
#include <functional>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/database_service.h"
#include "server/file_cache.h"
#include "server/guards.h"
#include "server/html_folder.h"
#include "server/listener.h"
#include "server/request_context.h"
#include "server/routes.h"
#include "server/sign_in_state.h"
#include "storage/database.h"
#include "support/settings.h"

namespace ls::server {

class TLSDM {
 public:
  // Makes the route table over the module it is given, once the settings
  // are read and before anything listens (the service's composition root
  // builds it from the modules' routes).
  using RouteMaker = std::function<RouteTable(TLSDM&)>;
  // Runs the start-up (DataModuleCreate). A failing step is written to the
  // event log and ends the start-up; the module still exists.
  explicit TLSDM(const RouteMaker& routes);
  // A module over exeDir's HTML folder with no listener and no connection
  // attempt yet (the router's tests, the fuzz target). Data() connects on use.
  // Without a route maker it serves the HTML folder's files only.
  struct Offline {};
  TLSDM(Offline, std::string exeDir, const RouteMaker& routes = {},
        settings::Snapshot settings = {});
  // Teardown: the listener stops first (connections closed, workers and
  // the page builder joined), then the route table's stops run, the
  // modules go, and the database closes last.
  ~TLSDM();
  TLSDM(const TLSDM&) = delete;
  TLSDM& operator=(const TLSDM&) = delete;

  // The remembered sign-in (MC_User, MC_Token and what guards them); used
  // with RequestLock held.
  SignInState SignIn;
  // The executable's folder and the HTML folder (FHTMLDir), with their files.
  HtmlFolder Html;
  // The database's connection and datasets; used with RequestLock held.
  server::Database Database;
  // The HTTP listener, the HTTPS port and hosts, the metrics token and the
  // page builder; set before it listens, read-only from then on.
  server::Listener Listener;
  // Settings/lsserver.ini as read at start-up, fixed from then on: the
  // services here and the route maker take their sections from it.
  settings::Snapshot Settings;
  // The port file (the executable's Settings/port.ini); set at start-up.
  std::string FPortFile;
  // The opening markup of every data table; set before the database is
  // first connected, fixed from then on.
  std::string FTableStart;
  // Guards the sign-in, the database and the modules' state that says so;
  // requests take it as their routes say (see the router).
  std::mutex RequestLock;

  // The port in FPortFile (Listener::GetPort).
  int GetPort() { return server::Listener::GetPort(FPortFile); }
  // The datasets (Database::Data); call with RequestLock held.
  storage::Store& Data() { return Database.Data(); }
  // What a request's handlers may use of the module.
  RequestServices Services();
  // The documents with a handler, and the modules' hooks; fixed once the
  // module is made.
  const RouteTable& Routes() const { return routes_; }
  // The message of the step that ended the start-up; empty when it completed.
  const std::string& StartupError() const { return startupError_; }

 private:
  void DataModuleCreate(const RouteMaker& routes);
  // The modules' stops (RouteTable::onStop), in their order.
  void StopModules();
  void ApplyGuardSettings();

  // Read at start-up, fixed from then on; handlers see it through Services().
  GuardSettings guards_;
  std::string startupError_;
  RouteTable routes_;
};

// Replaces every "<CommonDocumentsDir>" by the common documents folder.
std::string ExpandPathMacros(std::string_view text);

}  // namespace ls::server
