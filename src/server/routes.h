#pragma once
// The documents the router serves with a handler, and the hooks of the
// modules behind them. The server knows no module: the service builds the
// table (each module adds its own routes) and hands it to the TLSDM.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/request_context.h"

namespace ls::server {

struct Route {
  std::string document;
  // Null: the document is a file of the HTML folder (served without
  // RequestLock), as any document without a route is.
  std::function<void(RequestContext&)> handler{};
  // Behind the gate (RouteTable::gate) before anything else happens.
  bool signedIn = true;
  // The handler runs with RequestLock held; otherwise without it, and may
  // take it itself through ctx.Lock (the start page, for its figures only).
  bool requestLock = true;
  // Runs before the gate and before the console's common reply settings;
  // true when it has answered (the sign-in of the login page). May take
  // RequestLock through ctx.Lock; a request it leaves unanswered goes on.
  std::function<bool(RequestContext&)> answerFirst{};
  // Whether this request changes something: such requests are refused for
  // HEAD and from pages of other sites. Null: never.
  bool (*changes)(const RequestContext&) = nullptr;
  // Whether this request is for administrators even though it changes
  // nothing (the user pages, the empty form of a new record). Null: never.
  // A Viewer is refused what this or `changes` says (RefusedToViewer), so a
  // page that marks its changes is closed to Viewers without more.
  bool (*forAdministrators)(const RequestContext&) = nullptr;
  // An endpoint of its own, not a console page: no gate, no lock, no
  // console headers and no failure reply from the router; the handler
  // answers every outcome itself (the licence endpoint).
  bool endpoint = false;
  // A read of the API for scripts: instead of the console's gate, the
  // API's (RouteTable::apiGate: the console's session, or a bearer token),
  // which answers a refusal 401 rather than with a redirect; GET and HEAD
  // only, anything else 405.
  bool api = false;
  // The document is a folder ("/api/v1/licenses/"): the route serves every
  // document under it that has no route of its own.
  bool prefix = false;
};

// Whether a Viewer is refused this request of the route: it changes
// something, or it is for administrators.
bool RefusedToViewer(const Route& route, const RequestContext& ctx);

class RouteTable {
 public:
  // Raises when the document has a route already: two modules never
  // share a document.
  void Add(Route route);
  // The route of exactly this document (letter case counts); null when none.
  const Route* Find(std::string_view document) const;
  const std::vector<Route>& All() const { return routes_; }

  // The sign-in check of gated documents, with RequestLock held: true lets
  // the request on, false has answered it (a redirect). With none, gated
  // documents are not found: a server without a sign-in serves only what
  // needs none.
  std::function<bool(RequestContext&)> gate{};
  // The same for the API's routes (Route::api): true lets the request on
  // (ctx.UserName says who), false has answered it (401).
  std::function<bool(RequestContext&)> apiGate{};
  // Why the latest writes of a module failed ("" while they succeed), for
  // the health check; called with RequestLock held.
  std::function<std::string()> writeFailure{};
  // Called once no new request is read, before the connections close and
  // before the database does (again at teardown: each must be idempotent).
  std::vector<std::function<void()>> onStop{};
  // Called once the listener is up (before the database is connected).
  std::vector<std::function<void()>> onStarted{};

 private:
  std::vector<Route> routes_;
};

}  // namespace ls::server
