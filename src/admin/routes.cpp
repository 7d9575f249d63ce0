#include "admin/routes.h"

#include <array>
#include <memory>
#include <mutex>
#include <string_view>
#include <tuple>

#include "admin/api.h"
#include "admin/console.h"
#include "admin/directory.h"
#include "admin/handlers.h"
#include "admin/reports.h"
#include "admin/list_data.h"
#include "admin/seats.h"
#include "base/int_conv.h"
#include "base/text.h"
#include "server/database_service.h"
#include "server/guards.h"
#include "server/render.h"
#include "server/sign_in_state.h"
#include "storage/api_tokens.h"
#include "storage/database.h"
#include "support/audit.h"

namespace ls::admin {
namespace {

// The files the sign-in page itself needs, served to anyone.
constexpr std::array<std::string_view, 4> kPublicFiles = {
    "/images/logo.png",
    "/bootstrap/css/bootstrap.min.css",
    "/jquery/jquery-3.2.1.min.js",
    "/bootstrap/js/bootstrap.min.js",
};

// Whether the session's account may still be signed in, and with which
// role: a local account by its USERS row, a directory account by the
// directory (when the directory sign-in is set up).
bool AccountStillValid(server::RequestContext& ctx, ConsoleState& console,
                       server::Session& session) {
  if (session.source == server::AccountSource::Directory)
    return !ctx.SignIn.directoryAccountValid || ctx.SignIn.directoryAccountValid(ctx, session);
  const auto role = LocalAccountRole(ctx, console, session);
  if (!role) return false;
  session.role = *role;
  return true;
}

// Returns false when the request was answered (a redirect) and ends there.
bool PassGate(server::RequestContext& ctx, ConsoleState& console) {
  const auto login = ctx.Request.Cookie("LoginName");
  const auto token = ctx.Request.Cookie("SessionToken");
  server::Session* session = login && token ? ctx.SignIn.Find(*login, *token) : nullptr;
  if (!session) {
    ctx.Response.Redirect("/login.html");
    return false;
  }
  // The session ends when it was idle too long, or when its account was
  // disabled, renamed or deleted, or its password set, since the sign-in.
  const auto now = server::Clock::now();
  if (now - session->lastUse > ctx.Guards.sessionIdle) {
    ctx.SignIn.End(*session);
    ctx.Response.Redirect("/login.html");
    return false;
  }
  if (!AccountStillValid(ctx, console, *session)) {
    // The directory is being asked: the request is answered once it has.
    if (ctx.Response.deferred) return false;
    ctx.SignIn.End(*session);
    ctx.Response.Redirect("/login.html");
    return false;
  }
  session->lastUse = now;
  ctx.CurrentSession = session;
  ctx.UserRole = session->role;
  ctx.UserName = *login;
  SetLoginCookie(ctx);
  return true;
}

// The API's gate: a bearer token, or else the console's session; a refusal
// is a 401 the script can read, never the sign-in page's redirect.
bool PassApiGate(server::RequestContext& ctx, ConsoleState& console) {
  const auto refuse = [&ctx](const char* reason, const std::string& message) {
    audit::ApiRefused(reason, ctx.Request.peerAddress);
    auto headers = std::move(ctx.Response.headers);
    ctx.Response = server::HttpResponse();
    ctx.Response.headers = std::move(headers);
    ctx.Response.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"lsserver\"");
    ApiError(ctx, 401, message);
    return false;
  };
  const std::string_view auth = ctx.Request.authorization;
  if (!auth.empty()) {
    constexpr std::string_view kScheme = "Bearer ";
    if (auth.size() <= kScheme.size() || !AsciiIEquals(auth.substr(0, kScheme.size()), kScheme))
      return refuse("not a bearer token", "Send Authorization: Bearer TOKEN.");
    std::string_view token = auth.substr(kScheme.size());
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
    const auto name = storage::FindApiToken(ctx.Database.Data().adc, token);
    if (!name) return refuse("unknown or revoked token", "The token is not valid.");
    ctx.UserName = "token:" + *name;
    // LAST_USED with the audit entry: at most once a minute per token.
    if (audit::ApiRead("token=" + audit::Quote(*name), ctx.Request.target, ctx.Request.peerAddress))
      storage::NoteApiTokenUse(ctx.Database.Data().adc, *name);
    return true;
  }
  if (!PassGate(ctx, console)) {
    if (ctx.Response.deferred) return false;  // answered once the directory has
    return refuse("no session", "Sign in or send a bearer token.");
  }
  audit::ApiRead("user=" + audit::Quote(ctx.UserName), ctx.Request.target,
                 ctx.Request.peerAddress);
  return true;
}

template <const PagedList& (*List)()>
void Export(server::RequestContext& ctx) {
  ServeListExport(ctx, List());
}

// The login page with both parameters signs in; true when that answered.
// Otherwise the page is the login form, a refused sign-in's redirect with it.
bool SignInFirst(server::RequestContext& ctx, DirectoryConversations& conversations) {
  // Credentials count only in a POST body: in a query they would end up
  // in browser histories and proxy logs.
  if (ctx.Request.method == "POST") {
    ctx.UserName = ctx.Request.BodyParam("username");
    ctx.Password = ctx.Request.BodyParam("password");
  }
  if (ctx.UserName.empty() || ctx.Password.empty()) return false;
  ctx.Lock->lock();
  return SignIn(ctx, conversations);
}

// Ends every session of the user, not only this browser's.
void SignOut(server::RequestContext& ctx) {
  audit::SignedOut(ctx.UserName, ctx.Request.peerAddress);
  ctx.SignIn.EndUser(ctx.UserName);
  ctx.CurrentSession = nullptr;
  ctx.UserName.clear();
  SetLoginCookie(ctx);
  ctx.Response.Redirect("/login.html");
}

// The start page: the template read without RequestLock, the figures under
// it. The page sent last is sent again while what it was made from is the
// same (the same template bytes, figures, user and zone name).
void ServeStartPage(server::RequestContext& ctx, ConsoleState& console) {
  std::unique_lock<std::mutex>& lock = *ctx.Lock;
  server::LoadTemplate(ctx);
  const bool figures = StartPageNeedsData(ctx);
  uint64_t read = 0;
  if (figures) {
    lock.lock();
    read = RefreshStartFigures(ctx, console);
  }
  ConsoleState::RenderedPage made{ctx.Template, read, ctx.UserName,
                                  storage::DateTime::ZoneName(), nullptr, ctx.UserRole};
  if (auto last = console.StartPageFor(made)) {
    if (lock.owns_lock()) lock.unlock();
    ctx.Response.contentType = "text/html";
    ctx.Response.charset.clear();
    ctx.Response.SetSharedContent(std::move(last));
    return;
  }
  if (figures) {
    FillStartPage(ctx, console);
    lock.unlock();
  }
  server::FinishPage(ctx);
  ctx.Response.EncodeContent();
  made.page = std::make_shared<const std::string>(std::move(ctx.Response.contentText));
  ctx.Response.SetSharedContent(made.page);
  console.KeepStartPage(std::move(made));
}

bool Always(const server::RequestContext&) { return true; }
// The password pages change something only with a new password; otherwise
// they show their form.
bool NewOwnPassword(const server::RequestContext& ctx) {
  return !ctx.Request.Param("newpassword1").empty();
}
bool NewPassword(const server::RequestContext& ctx) {
  return !ctx.Request.Param("password").empty();
}
// The empty form of a new record is for adding one. The id is read as its
// page reads it (a licence's as a number, so "-01" and " -1" are -1 too; a
// computer's as its name), and every "id" of the request counts, whichever
// of them the page takes.
template <bool (*IsNew)(std::string_view)>
bool NewRecordForm(const server::RequestContext& ctx) {
  for (const auto& [name, value] : ctx.Request.params)
    if (AsciiIEquals(name, "id") && IsNew(value)) return true;
  return false;
}
bool NewLicenceId(std::string_view id) { return TryStrToInt(id) == -1; }
bool NewComputerId(std::string_view id) { return id == "-1"; }

struct Page {
  std::string_view document;
  server::Handler handler;
  bool (*changes)(const server::RequestContext&) = nullptr;
  // A Viewer is refused these even when they change nothing (the user pages
  // and the password forms: administrators' business).
  bool (*forAdministrators)(const server::RequestContext&) = nullptr;
};

// The gated documents with a handler of their own. Any other document is a
// file of the HTML folder.
constexpr std::array<Page, 21> kPages = {{
    // The exports of the paged lists (reads, as their pages).
    {"/licenses.csv", Export<LicenseList>},
    {"/license_usage.csv", Export<LicenseUsageList>},
    {"/computers.csv", Export<ComputerList>},
    {"/users.csv", Export<UserList>, nullptr, Always},
    {"/denials.csv", Export<DenialList>},
    {"/changemypassword.html", ChangeMyPassword, NewOwnPassword, Always},
    {"/changepassword.html", ChangePassword, NewPassword, Always},
    {"/licenses.html", ListLicenses},
    {"/license_edit.html", EditLicense, nullptr, NewRecordForm<NewLicenceId>},
    {"/license_usage.html", ListLicenseUsage},
    {"/license_seats.html", ListSeatHolders},
    {"/seat_release.html", ReleaseSeat, Always},
    {"/denials.html", ListDenials},
    {"/computers.html", ListComputers},
    {"/computer_edit.html", EditComputer, nullptr, NewRecordForm<NewComputerId>},
    {"/computer_save.html", SaveComputer, Always},
    {"/computer_delete.html", DeleteComputer, Always},
    {"/users.html", ListUsers, nullptr, Always},
    {"/user_edit.html", EditUser, nullptr, Always},
    {"/user_save.html", SaveUser, Always},
    {"/user_delete.html", DeleteUser, Always},
}};

}  // namespace

void AddRoutes(server::RouteTable& routes, std::shared_ptr<ConsoleState> console) {
  routes.gate = [console](server::RequestContext& ctx) { return PassGate(ctx, *console); };
  server::Route login;
  login.document = "/login.html";
  login.signedIn = false;
  // The directory's sign-ins and membership checks, ended at the stop.
  auto conversations = std::make_shared<DirectoryConversations>();
  routes.onStop.emplace_back([conversations] { conversations->Stop(); });
  login.answerFirst = [conversations](server::RequestContext& ctx) {
    return SignInFirst(ctx, *conversations);
  };
  routes.Add(std::move(login));
  for (const auto file : kPublicFiles) {
    server::Route route;
    route.document = std::string(file);
    route.signedIn = false;
    routes.Add(std::move(route));
  }
  routes.Add({.document = "/logout.html", .handler = SignOut});
  // It takes RequestLock itself, only while the figures are read.
  routes.Add({.document = "/index.html",
              .handler = [console](server::RequestContext& ctx) { ServeStartPage(ctx, *console); },
              .requestLock = false});
  for (const auto& page : kPages)
    routes.Add({.document = std::string(page.document), .handler = page.handler,
                .changes = page.changes, .forAdministrators = page.forAdministrators});
  // The rows of the paged lists (reads, as their pages), counted with the
  // console's totals.
  for (const auto& [document, list, forAdministrators] :
       std::array<std::tuple<const char*, const PagedList& (*)(), bool>, 5>{{
           {"/licenses.json", LicenseList, false},
           {"/license_usage.json", LicenseUsageList, false},
           {"/computers.json", ComputerList, false},
           {"/users.json", UserList, true},
           {"/denials.json", DenialList, false},
       }}) {
    routes.Add({.document = document,
                .handler = [console, list](server::RequestContext& ctx) {
                  ServeListRows(ctx, *console, list());
                },
                .forAdministrators = forAdministrators ? Always : nullptr});
  }
  // The licence's row changes: its cached reply goes with it.
  routes.Add({.document = "/license_save.html",
              .handler = [console](server::RequestContext& ctx) { SaveLicense(ctx, *console); },
              .changes = Always});
  routes.Add({.document = "/license_delete.html",
              .handler = [console](server::RequestContext& ctx) { DeleteLicense(ctx, *console); },
              .changes = Always});
  // The usage reports: reads only. The figures are built outside RequestLock.
  routes.Add({.document = "/reports.html", .handler = ServeReportsPage});
  routes.Add({.document = "/api/v1/reports/usage", .handler = ServeUsageReport, .api = true});
  routes.apiGate = [console](server::RequestContext& ctx) { return PassApiGate(ctx, *console); };
  // The read API: reads only (the router answers anything but GET and HEAD).
  for (const auto& [document, handler, prefix] :
       std::array<std::tuple<const char*, void (*)(server::RequestContext&, ConsoleState&), bool>,
                  4>{{
           {"/api/v1/licenses", ApiLicenses, false},
           {"/api/v1/licenses/", ApiLicenseHandouts, true},
           {"/api/v1/computers", ApiComputers, false},
           {"/api/v1/denials", ApiDenials, false},
       }}) {
    routes.Add({.document = document,
                .handler = [console, handler](server::RequestContext& ctx) {
                  handler(ctx, *console);
                },
                .api = true,
                .prefix = prefix});
  }
  routes.Add({.document = "/api/v1/openapi.json", .handler = ApiOpenApi, .api = true});
}

}  // namespace ls::admin
