#include "server/router.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "admin/console.h"
#include "admin/handlers.h"
#include "licensing/get_license.h"
#include "platform/platform.h"
#include "server/https.h"
#include "server/observability.h"
#include "server/origin_check.h"
#include "server/render.h"
#include "server/request_context.h"
#include "server/tlsdm.h"
#include "support/audit.h"
#include "base/error.h"
#include "base/metrics.h"

namespace ls::server {
namespace {

constexpr std::array<std::string_view, 4> kPublicFiles = {
    "/images/logo.png",
    "/bootstrap/css/bootstrap.min.css",
    "/jquery/jquery-3.2.1.min.js",
    "/bootstrap/js/bootstrap.min.js",
};

void SignOut(RequestContext& ctx) {
  audit::SignedOut(ctx.UserName, ctx.Request.peerAddress);
  ctx.UserName.clear();
  ctx.Module.MC_User.clear();
  ctx.Module.MC_Token.clear();
  ctx.Module.MC_Digest.clear();
  admin::SetLoginCookie(ctx);
  ctx.Response.Redirect("/login.html");
}

// The documents that change something, and when they do: the password
// pages only with a new password, otherwise they show their form.
bool IsChange(const RequestContext& ctx) {
  static constexpr std::array<std::string_view, 6> kChanges = {
      "/license_save.html",  "/license_delete.html", "/computer_save.html",
      "/computer_delete.html", "/user_save.html",    "/user_delete.html",
  };
  for (auto d : kChanges)
    if (d == ctx.Document) return true;
  if (ctx.Document == "/changemypassword.html") return !ctx.Request.Param("newpassword1").empty();
  if (ctx.Document == "/changepassword.html") return !ctx.Request.Param("password").empty();
  return false;
}

// Returns false when a change is refused: by HEAD (which must change
// nothing), or from a page of another origin (a forged request riding on
// the administrator's cookies).
bool MayChange(RequestContext& ctx) {
  if (!IsChange(ctx)) return true;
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

// Stands for the start page in the routes; Route serves it itself, holding
// RequestLock only while the figures are read.
void StartPage(RequestContext& ctx) {
  LoadTemplate(ctx);
  admin::FillStartPage(ctx);
  FinishPage(ctx);
}

struct Route {
  std::string_view document;
  Handler handler;
};

// The gated documents with a handler of their own, in the routing order.
// Any other document is a file of the HTML folder (ServeFile).
constexpr std::array<Route, 17> kGatedRoutes = {{
    {"/logout.html", SignOut},
    {"/index.html", StartPage},
    {"/changemypassword.html", admin::ChangeMyPassword},
    {"/changepassword.html", admin::ChangePassword},
    {"/licenses.html", admin::ListLicenses},
    {"/license_edit.html", admin::EditLicense},
    {"/license_save.html", admin::SaveLicense},
    {"/license_delete.html", admin::DeleteLicense},
    {"/license_usage.html", admin::ListLicenseUsage},
    {"/computers.html", admin::ListComputers},
    {"/computer_edit.html", admin::EditComputer},
    {"/computer_save.html", admin::SaveComputer},
    {"/computer_delete.html", admin::DeleteComputer},
    {"/users.html", admin::ListUsers},
    {"/user_edit.html", admin::EditUser},
    {"/user_save.html", admin::SaveUser},
    {"/user_delete.html", admin::DeleteUser},
}};

bool IsPublicFile(std::string_view document) {
  for (auto f : kPublicFiles)
    if (f == document) return true;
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

bool IsInside(const std::string& path, const std::string& folder) {
  return !folder.empty() && path.size() > folder.size() + 1 &&
         path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// Lengths may differ (and so fail fast); equal lengths compare in constant time.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at whatever differs first; volatile keeps the
  // compiler from ending the loop early.
  volatile unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i)
    difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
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
  // A file of the HTML folder served before and unchanged since: the path
  // still reaches the very file that passed the checks below.
  if (!zip) {
    if (auto kept = ctx.Module.Files.Fresh(ctx.FilePath)) return SetFileContent(ctx, std::move(kept));
  }
  // The file is opened once, and what is checked is the opened file: its
  // resolved path (symbolic links followed) must stay in its folder, a
  // ".zip" in the executable's folder, anything else in the HTML folder.
  // A check by path and a read by path could concern two files, should a
  // folder on the way be swapped for a link in between.
  const std::string folder = zip ? ctx.Module.RealExeDir() : ctx.Module.RealHtmlDir();
  const std::string_view ext = Extension(ctx.FilePath);
  const bool text = ext == ".css" || ext == ".js";
  std::string streamed;  // a large file's real path: sent from disk
  platform::FileStamp checked;
  const auto check = [&](const std::string& real, const platform::FileStamp& stamp) {
    if (real.empty() || !IsInside(real, folder) || (zip && Extension(real) != ".zip") ||
        !stamp.found || !stamp.regular)
      return false;
    if (!zip && (text || FileCache::Keepable(stamp))) return true;
    streamed = real;
    checked = stamp;
    return false;
  };
  bool refused = false;
  std::string failure;
  if (auto bytes = ctx.Module.Files.ReadChecked(ctx.FilePath, check, refused, failure))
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

// The start page: the template read without RequestLock, the figures under
// it. The page sent last is sent again while what it was made from is the
// same (the same template bytes, figures, user and zone name).
void ServeStartPage(RequestContext& ctx, std::unique_lock<std::mutex>& lock) {
  LoadTemplate(ctx);
  const bool figures = admin::StartPageNeedsData(ctx);
  uint64_t read = 0;
  if (figures) {
    lock.lock();
    read = admin::RefreshStartFigures(ctx);
  }
  const std::string zone = storage::DateTime::ZoneName();
  TLSDM& m = ctx.Module;
  {
    const std::lock_guard<std::mutex> guard(m.RenderedStartPageLock);
    const auto& last = m.RenderedStartPage;
    if (last.page && last.from == ctx.Template && last.figures == read && last.user == ctx.UserName &&
        last.zone == zone) {
      if (lock.owns_lock()) lock.unlock();
      ctx.Response.contentType = "text/html";
      ctx.Response.charset.clear();
      ctx.Response.SetSharedContent(last.page);
      return;
    }
  }
  if (figures) {
    admin::FillStartPage(ctx);
    lock.unlock();
  }
  FinishPage(ctx);
  ctx.Response.EncodeContent();
  auto page = std::make_shared<const std::string>(std::move(ctx.Response.contentText));
  ctx.Response.SetSharedContent(page);
  const std::lock_guard<std::mutex> guard(m.RenderedStartPageLock);
  m.RenderedStartPage = {ctx.Template, read, ctx.UserName, zone, std::move(page)};
}

// Returns false when the request was answered (a redirect) and ends there.
bool PassGate(RequestContext& ctx) {
  TLSDM& m = ctx.Module;
  const auto login = ctx.Request.Cookie("LoginName");
  if (!login || login->empty() || *login != m.MC_User) {
    ctx.Response.Redirect("/login.html");
    return false;
  }
  const auto token = ctx.Request.Cookie("SessionToken");
  if (!token || m.MC_Token.empty() || !SameSecret(*token, m.MC_Token)) {
    ctx.Response.Redirect("/login.html");
    return false;
  }
  // The session ends when it was idle too long, or when its account was
  // disabled, renamed or deleted, or its password set, since the sign-in.
  const auto now = Clock::now();
  if (now - m.MC_LastUse > m.Guards.sessionIdle || !admin::SignedInUserIsEnabled(ctx)) {
    m.MC_User.clear();
    m.MC_Token.clear();
    m.MC_Digest.clear();
    ctx.Response.Redirect("/login.html");
    return false;
  }
  m.MC_LastUse = now;
  ctx.UserName = *login;
  admin::SetLoginCookie(ctx);
  return true;
}

// RequestLock is taken as late as the request needs it: for the sign-in,
// the gate and the pages that use the database. Static files touch nothing
// it guards (the folders are fixed at start-up) and are served without it,
// so they never wait for an admin page or a licence group; the start page
// holds it only while it reads its figures from the database.
void Route(RequestContext& ctx, std::unique_lock<std::mutex>& lock) {
  if (ctx.Document == "/getlicense.html") {
    lock.lock();
    HandleGetLicense(ctx);
    return;
  }
  if (ctx.Document == "/login.html") {
    // Credentials count only in a POST body: in a query they would end up
    // in browser histories and proxy logs.
    if (ctx.Request.method == "POST") {
      ctx.UserName = ctx.Request.BodyParam("username");
      ctx.Password = ctx.Request.BodyParam("password");
    }
    // A refused sign-in has set the redirect; the page then goes with it.
    if (!ctx.UserName.empty() && !ctx.Password.empty()) {
      lock.lock();
      if (admin::SignIn(ctx)) return;
    }
  } else if (!IsPublicFile(ctx.Document)) {
    lock.lock();
    if (!PassGate(ctx)) return;
  }

  if (ctx.Document == "/") ctx.Document = "/index.html";
  ctx.FilePath = (Extension(ctx.Document) == ".zip" ? ctx.Module.FExeDir : ctx.Module.FHTMLDir) +
                 ctx.Document;
  ctx.Response.cacheControl = "no-cache";

  if (!MayChange(ctx)) return;
  for (const auto& route : kGatedRoutes) {
    if (route.document != ctx.Document) continue;
    if (route.handler == StartPage) {
      if (lock.owns_lock()) lock.unlock();
      ServeStartPage(ctx, lock);
      return;
    }
    if (!lock.owns_lock()) lock.lock();
    route.handler(ctx);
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
  if (module.FHttpsPort != 0 && !request.secure && !ServedOnPlainHttp(request.document)) {
    AddConsoleHeaders(response);
    return RedirectToHttps(request, module.FHttpsPort, module.FHttpsHosts, response);
  }
  // The licence endpoint's database work runs in the group commit, which
  // takes RequestLock itself: the decoding needs no lock, and the reply is
  // deferred until the group's commit returned.
  if (request.document == "/getlicense.html") {
    RequestContext ctx{module, request, response};
    ctx.Document = request.document;
    ServeGetLicense(ctx);
    return;
  }
  // Monitoring: before the gate, no cookies, no page timing.
  if (request.document == "/health") return ServeHealth(module, request, response);
  if (request.document == "/metrics") return ServeMetrics(module, request, response);
  const auto start = std::chrono::steady_clock::now();
  AddConsoleHeaders(response);
  try {
    std::unique_lock<std::mutex> lock(module.RequestLock, std::defer_lock);
    RequestContext ctx{module, request, response};
    ctx.Document = request.document;
    ctx.Lock = &lock;
    Route(ctx, lock);
  } catch (const std::exception& e) {
    // The one place a failure becomes a reply; what was set so far stays.
    response.deferred = nullptr;
    SetFailureReply(response, FailureText(e));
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
