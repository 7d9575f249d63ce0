#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "server/http_types.h"
#include "server/page.h"
#include "server/role.h"
#include "support/settings.h"

namespace ls::server {

class Database;
class HtmlFolder;
class PageBuilder;
class RouteTable;
class SignInState;
struct Session;
struct GuardSettings;

// What the database looked like to this process when something was read
// from it: another connection, a write of this connection, or another
// program's commit changes it. Only over SQLite; see DatabaseStateOf.
struct DatabaseState {
  uint64_t generation = 0;
  int64_t dataVersion = 0, changes = 0;
  bool operator==(const DatabaseState&) const = default;
};

// What of the module a request's handlers may use (TLSDM::Services): its
// services, each of which says in its header under which lock it is used,
// and what the start-up read. The state of a route's own module (the
// console's caches, the licence endpoint) is the route's, not in here.
struct RequestServices {
  // The remembered sign-in; with RequestLock held.
  SignInState& SignIn;
  // The executable's and the HTML folder with their files; any thread.
  HtmlFolder& Html;
  // The connection and datasets; with RequestLock held.
  server::Database& Database;
  // The module's RequestLock (TLSDM::RequestLock).
  std::mutex& RequestLock;
  // The thread that builds big pages (Listener::Pages); null in a module
  // without a listener.
  PageBuilder* Pages;
  // The guard settings as the start-up read them; fixed from then on.
  const GuardSettings& Guards;
  // The opening markup of every data table (TLSDM::FTableStart).
  const std::string& TableStart;
  // Settings/lsserver.ini as the start-up read it (TLSDM::Settings); each
  // module's handlers read their own sections.
  const settings::Snapshot& Settings;
};

// The state of one request, created by the router and handed to every
// handler, over the services it may use (the base; made as
// RequestContext{module.Services(), request, response}).
struct RequestContext : RequestServices {
  const HttpRequest& Request;
  HttpResponse& Response;
  std::string Document{};
  std::string FilePath{};
  std::string UserName{};
  // The signed-in session the gate admitted (null before the gate and on
  // documents without it) and its role; the router refuses a Viewer the
  // routes it may not use (RefusedToViewer).
  Session* CurrentSession = nullptr;
  Role UserRole = Role::Administrator;
  // The routes the request was dispatched by (null where no router is
  // behind it): FinishPage asks them what a Viewer's page may offer.
  const RouteTable* Routes = nullptr;
  std::string Password{};
  std::string NewPassword{};
  std::string NewPasswordRepeat{};
  // The page being built: the template's text and the values put in it.
  Page PageText{};
  // The template's bytes as LoadTemplate read them (PageText holds their text).
  std::shared_ptr<const std::string> Template{};
  std::string TableHtml{};
  int32_t RecordId = 0;
  // RequestLock as the router holds it for this request; a handler that has
  // read all it needs may release it early (BuildOutsideLock). Null where no
  // router is behind the request.
  std::unique_lock<std::mutex>* Lock = nullptr;
  // Answers a request once more from the start, as the router does, into
  // the response: a request put off until a directory has answered. Null
  // where no router is behind the request.
  std::function<void(const HttpRequest&, HttpResponse&)> Again{};
  // PRAGMA data_version as first read for this request (a read transaction
  // of its own): the gate and the start page share it.
  std::optional<int64_t> DataVersion{};
};

using Handler = void (*)(RequestContext&);

}  // namespace ls::server
