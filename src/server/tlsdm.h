#pragma once
// The server module: paths, port, the HTTP listener, the database and the
// remembered sign-in. One instance while the service runs.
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

#include "server/file_cache.h"
#include "server/guards.h"
#include "server/html_folder.h"
#include "server/https.h"
#include "server/request_context.h"
#include "server/routes.h"
#include "server/sign_in_state.h"
#include "storage/database.h"

namespace ls::server {

class HttpServer;
class PageBuilder;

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
  TLSDM(Offline, std::string exeDir, const RouteMaker& routes = {});
  // Teardown: stop listening, close connections, join workers, close the db.
  ~TLSDM();
  TLSDM(const TLSDM&) = delete;
  TLSDM& operator=(const TLSDM&) = delete;

  // The remembered sign-in (MC_User, MC_Token and what guards them); used
  // with RequestLock held.
  SignInState SignIn;
  std::string FPortFile;
  std::string FTableStart;
  // The HTTPS port of [https] port; 0 when HTTPS is off. With it set, the
  // console's requests over plain HTTP are redirected there.
  int FHttpsPort = 0;
  // The hosts that redirect may name (set with FHttpsPort).
  HttpsHosts FHttpsHosts;
  std::mutex RequestLock;
  GuardSettings Guards;
  // The executable's folder and the HTML folder (FHTMLDir), with their files.
  HtmlFolder Html;

  int GetPort();
  // The datasets; raises the connection's failure when the database is not
  // connected, so every page that touches it ends in the error reply. Tries
  // to connect again first, so a database created after start-up is used.
  // Call with RequestLock held.
  storage::Store& Data();
  // Where Data() connects to (the last attempt's location). Call with
  // RequestLock held.
  storage::Location DataLocation() const { return location_; }
  bool Listening() const;
  int BoundPort() const;
  int BoundTlsPort() const;
  // The documents with a handler, and the modules' hooks; fixed once the
  // module is made.
  const RouteTable& Routes() const { return routes_; }
  // The thread that builds big pages outside RequestLock; null in a module
  // without a listener, whose pages are built on the caller's thread.
  PageBuilder* Pages() { return pages_.get(); }
  // The message of the step that ended the start-up; empty when it completed.
  const std::string& StartupError() const { return startupError_; }
  // The bearer token that opens /metrics to peers other than loopback; empty
  // when none is set (or its file was refused), so only loopback may scrape.
  const std::string& MetricsToken() const { return metricsToken_; }
  // Empty when the database answers a trivial query, else what is wrong
  // ("missing", "cannot be opened"), or why a module's latest writes failed
  // (RouteTable::writeFailure; the licence endpoint's commits) ("disk full", "locked", "cannot be written"). A connection
  // whose file was removed or replaced follows the path first, so a database
  // created again is picked up.
  // Call with RequestLock held.
  std::string CheckDatabase();

 private:
  void DataModuleCreate(const RouteMaker& routes);
  // The modules' stops (RouteTable::onStop), in their order.
  void StopModules();
  void ApplyGuardSettings();
  void adcBeforeConnect();
  void Connect();
  void LoadMetricsToken();

  std::unique_ptr<storage::Store> store_;
  std::string connectError_;
  storage::Location location_;
  std::string startupError_;
  RouteTable routes_;
  std::unique_ptr<PageBuilder> pages_;
  std::string metricsToken_;
  std::unique_ptr<HttpServer> IdHTTPServer;
};

// Reads a file's bytes whole; raises "Cannot open file \"%s\". %s".
std::string ReadWholeFile(const std::string& path);
// The same through the file cache (see FileCache::Read): the bytes of the
// file path reaches, read from source when not kept.
FileCache::Bytes ReadKeptFile(FileCache& files, const std::string& path, const std::string& source);
// Replaces every "<CommonDocumentsDir>" by the common documents folder.
std::string ExpandPathMacros(std::string_view text);

}  // namespace ls::server
