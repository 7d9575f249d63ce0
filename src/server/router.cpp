#include "server/router.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/platform.h"
#include "server/https.h"
#include "server/observability.h"
#include "server/origin_check.h"
#include "server/render.h"
#include "server/request_context.h"
#include "server/routes.h"
#include "server/tlsdm.h"
#include "base/error.h"
#include "base/metrics.h"
#include "base/text.h"

namespace ls::server {
namespace {

// Returns false when a change is refused: by HEAD (which must change
// nothing), or from a page of another origin (a forged request riding on
// the administrator's cookies).
bool MayChange(RequestContext& ctx, const Route* route) {
  if (!route || !route->changes || !route->changes(ctx)) return true;
  if (ctx.Request.method == "HEAD") {
    ctx.Response.status = 405;
    ctx.Response.headers.emplace_back("Allow", "GET, POST");
    ctx.Response.SetContentText("A HEAD request changes nothing; send GET or POST.");
    return false;
  }
  if (!FromOwnOrigin(ctx.Request)) {
    ctx.Response.status = 403;
    ctx.Response.SetContentText(
        "The change was refused: the request came from a page of another site. Nothing was "
        "changed.");
    return false;
  }
  return true;
}

// Returns false when the signed-in account is a Viewer and the route says
// the request changes something or is for administrators.
bool RoleAllows(RequestContext& ctx, const Route* route) {
  if (ctx.UserRole != Role::Viewer || !route || !RefusedToViewer(*route, ctx)) return true;
  ctx.Response.status = 403;
  ctx.Response.SetContentText(
      "Refused: your account is a Viewer. It can look at every list, usage, seat and denial "
      "page, but this needs an administrator. Nothing was changed.");
  return false;
}

// From the last "." on, compared exactly.
std::string_view Extension(std::string_view path) {
  const size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : path.substr(dot);
}

bool HasDotDotSegment(std::string_view document) {
  size_t from = 0;
  while (from <= document.size()) {
    size_t end = document.find_first_of("/\\", from);
    if (end == std::string_view::npos) end = document.size();
    if (document.substr(from, end - from) == "..") return true;
    from = end + 1;
  }
  return false;
}

// The document with empty and "." segments left out ("//users.html",
// "/./users.html" and "/%2e/users.html" are "/users.html"), so that no
// spelling of a routed document passes by its route. ".." stays, for the
// file server to refuse; a trailing "/" stays (a folder's routes).
std::string NormalDocument(std::string_view document) {
  std::string out;
  size_t from = 0;
  while (from < document.size()) {
    size_t end = document.find('/', from);
    if (end == std::string_view::npos) end = document.size();
    const std::string_view segment = document.substr(from, end - from);
    if (!segment.empty() && segment != ".") {
      out += '/';
      out += segment;
    }
    from = end + 1;
  }
  if (out.empty() || document.ends_with('/') || document.ends_with("/.")) out += '/';
  return out;
}

// Whether the file below the HTML folder (its path from the folder on,
// "/users.html") is the template of a routed page: such a file is only ever
// shown through its handler, never sent as it is. Letter case aside, for
// file systems that ignore it.
bool IsTemplateOfRoute(const RouteTable* routes, std::string_view relative) {
  if (!routes) return false;
  for (const auto& route : routes->All())
    if (route.handler && !route.prefix && AsciiIEquals(route.document, relative)) return true;
  return false;
}

bool IsInside(const std::string& path, const std::string& folder) {
  return !folder.empty() && path.size() > folder.size() + 1 &&
         path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

void NotFound(RequestContext& ctx) {
  ctx.Response.status = 404;
  ctx.Response.contentType.clear();
  ctx.Response.charset.clear();
  ctx.Response.contentFile.clear();
  ctx.Response.SetContentText("The requested URL " + HtmlEscape(ctx.Document) +
                              " was not found on this server.");
  ctx.Response.closeConnection = true;
}

// Style sheets and scripts go out as UTF-8 text, anything else byte for
// byte with the default content type.
void SetFileContent(RequestContext& ctx, FileCache::Bytes bytes) {
  const std::string_view ext = Extension(ctx.FilePath);
  if (ext == ".css" || ext == ".js") {
    ctx.Response.contentType = ext == ".css" ? "text/css" : "text/javascript";
    ctx.Response.charset = "UTF-8";
  }
  ctx.Response.SetSharedContent(std::move(bytes));
}

void ServeFile(RequestContext& ctx) {
  // Refused before the file system is asked: nothing outside the folders.
  if (HasDotDotSegment(ctx.Document) || ctx.Document.find('\0') != std::string::npos)
    return NotFound(ctx);
  const bool zip = Extension(ctx.Document) == ".zip";
  if (!zip && IsTemplateOfRoute(ctx.Routes, ctx.Document)) return NotFound(ctx);
  // A file of the HTML folder served before and unchanged since: the path
  // still reaches the very file that passed the checks below.
  if (!zip) {
    if (auto kept = ctx.Html.Files.Fresh(ctx.FilePath)) return SetFileContent(ctx, std::move(kept));
  }
  // The file is opened once, beneath its folder held open (a ".zip" the
  // executable's folder, anything else the HTML folder), in one step that
  // refuses a way out of it: a check by path and an open by path could
  // concern two files, should a folder on the way be swapped for a link in
  // between. What is checked is the opened file.
  const auto held = zip ? ctx.Html.HeldExeDir() : ctx.Html.HeldHtmlDir();
  if (!held) return NotFound(ctx);
  const std::string& folder = held->RealPath();
  const std::string_view ext = Extension(ctx.FilePath);
  const bool text = ext == ".css" || ext == ".js";
  std::string streamed;  // a large file's real path: sent from disk
  platform::FileStamp checked;
  const auto check = [&](const std::string& real, const platform::FileStamp& stamp) {
    if (real.empty() || !IsInside(real, folder) || (zip && Extension(real) != ".zip") ||
        !stamp.found || !stamp.regular)
      return false;
    // Another spelling of a template's name (a file system that ignores
    // letter case, trailing dots or blanks) still finds the template.
    if (!zip && IsTemplateOfRoute(ctx.Routes, std::string_view(real).substr(folder.size())))
      return false;
    if (!zip && (text || FileCache::Keepable(stamp))) return true;
    streamed = real;
    checked = stamp;
    return false;
  };
  bool refused = false;
  std::string failure;
  // The document without its leading "/": the way inside the folder.
  const std::string relative =
      ctx.Document.substr(std::min(ctx.Document.find_first_not_of('/'), ctx.Document.size()));
  if (auto bytes =
          ctx.Html.Files.ReadChecked(ctx.FilePath, *held, relative, check, refused, failure))
    return SetFileContent(ctx, std::move(bytes));
  if (streamed.empty()) {
    if (refused || !platform::StatFile(ctx.FilePath).found) return NotFound(ctx);
    throw Error("Cannot open file \"" + ctx.FilePath + "\". " + failure);
  }
  // Installers and other large files: streamed from disk, and only if the
  // file opened then is the one checked here.
  ctx.Response.contentFile = streamed;
  ctx.Response.contentFileIdentity = {checked.device, checked.file};
  ctx.Response.hasContent = true;
}

// RequestLock is taken as late as the request needs it: for the sign-in,
// the gate and the pages that use the database. Static files touch nothing
// it guards (the folders are fixed at start-up) and are served without it,
// so they never wait for an admin page or a licence group; the start page
// holds it only while it reads its figures from the database.
void Dispatch(RequestContext& ctx, std::unique_lock<std::mutex>& lock, const RouteTable& routes) {
  const Route* route = routes.Find(ctx.Document);
  // The login page's sign-in: before the gate, which it does not pass.
  if (route && route->answerFirst && route->answerFirst(ctx)) return;
  if (route && route->api) {
    if (ctx.Request.method != "GET" && ctx.Request.method != "HEAD") {
      ctx.Response.status = 405;
      ctx.Response.headers.emplace_back("Allow", "GET, HEAD");
      ctx.Response.contentType = "application/json";
      ctx.Response.charset = "UTF-8";
      ctx.Response.SetContentText("{\"error\": \"The API only reads: send GET or HEAD.\"}");
      return;
    }
    lock.lock();
    if (!routes.apiGate) return NotFound(ctx);
    if (!routes.apiGate(ctx)) return;
  } else if (!route || route->signedIn) {
    lock.lock();
    if (!routes.gate) return NotFound(ctx);
    if (!routes.gate(ctx)) return;
  }

  if (ctx.Document == "/") {
    ctx.Document = "/index.html";
    route = routes.Find(ctx.Document);
  }
  ctx.FilePath = (Extension(ctx.Document) == ".zip" ? ctx.Html.FExeDir : ctx.Html.FHTMLDir) +
                 ctx.Document;
  ctx.Response.cacheControl = "no-cache";

  if (!MayChange(ctx, route) || !RoleAllows(ctx, route)) return;
  if (route && route->handler) {
    if (route->requestLock) {
      if (!lock.owns_lock()) lock.lock();
    } else if (lock.owns_lock()) {
      lock.unlock();
    }
    route->handler(ctx);
    return;
  }
  if (lock.owns_lock()) lock.unlock();
  ServeFile(ctx);
}

// What a browser may do with the console's replies: no page of another
// site may frame them (a sign-in or a delete could be clicked through an
// invisible frame), scripts come from this server only (the templates' own
// inline scripts and handlers included: an administrator's template may
// carry its own), no plug-ins, no other base for relative links, every
// reply taken as the type it says, and no full address in a Referer to
// other sites.
void AddConsoleHeaders(HttpResponse& response) {
  // A page built later comes back with them already.
  for (const auto& [name, value] : response.headers)
    if (name == "X-Frame-Options") return;
  response.headers.emplace_back("Content-Security-Policy",
                                "frame-ancestors 'none'; script-src 'self' 'unsafe-inline'; "
                                "object-src 'none'; base-uri 'self'");
  response.headers.emplace_back("X-Frame-Options", "DENY");
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.headers.emplace_back("Referrer-Policy", "same-origin");
}

}  // namespace

void IdHTTPServerCommandGet(TLSDM& module, const HttpRequest& request, HttpResponse& response) {
  // With HTTPS on, the console is not served over plain HTTP at all: no
  // password, cookie or page goes in the clear.
  const std::string document = NormalDocument(request.document);
  if (module.Listener.FHttpsPort != 0 && !request.secure && !ServedOnPlainHttp(document)) {
    AddConsoleHeaders(response);
    return RedirectToHttps(request, module.Listener.FHttpsPort, module.Listener.FHttpsHosts,
                           response);
  }
  // An endpoint of its own (the licence endpoint) answers every outcome
  // itself, and takes RequestLock only where it needs it.
  const RouteTable& routes = module.Routes();
  if (const Route* endpoint = routes.Find(document); endpoint && endpoint->endpoint) {
    RequestContext ctx{module.Services(), request, response};
    ctx.Document = document;
    endpoint->handler(ctx);
    return;
  }
  // Monitoring: before the gate, no cookies, no page timing.
  if (document == "/health") return ServeHealth(module, request, response);
  if (document == "/metrics") return ServeMetrics(module, request, response);
  const auto start = std::chrono::steady_clock::now();
  AddConsoleHeaders(response);
  try {
    std::unique_lock<std::mutex> lock(module.RequestLock, std::defer_lock);
    RequestContext ctx{module.Services(), request, response};
    ctx.Document = document;
    ctx.Lock = &lock;
    ctx.Routes = &routes;
    ctx.Again = [&module](const HttpRequest& again, HttpResponse& answer) {
      IdHTTPServerCommandGet(module, again, answer);
    };
    Dispatch(ctx, lock, routes);
  } catch (const std::exception& e) {
    // The one place a failure becomes a reply; what was set so far stays.
    response.deferred = nullptr;
    SetFailureReply(response, e);
  }
  if (!response.deferred) return metrics::ObservePage(std::chrono::steady_clock::now() - start);
  // A page built later (BuildOutsideLock) is timed until it is done.
  response.deferred = [start, build = std::move(response.deferred)](ReplySink sink) {
    build([start, sink = std::move(sink)](HttpResponse finished) {
      AddConsoleHeaders(finished);
      metrics::ObservePage(std::chrono::steady_clock::now() - start);
      sink(std::move(finished));
    });
  };
}

}  // namespace ls::server
