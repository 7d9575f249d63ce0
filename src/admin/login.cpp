// Sign-in, the sign-in cookie and the two password pages.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "admin/console.h"
#include "admin/console_state.h"
#include "admin/directory.h"
#include "admin/handlers.h"
#include "admin/page_support.h"
#include "platform/platform.h"
#include "server/database_service.h"
#include "server/html_folder.h"
#include "server/render.h"
#include "server/sign_in_state.h"
#include "storage/database.h"
#include "storage/digest.h"
#include "support/audit.h"
#include "support/throttled_event.h"
#include "base/error.h"
#include "base/int_conv.h"
#include "base/metrics.h"
#include "base/text.h"
#include "storage/records.h"

namespace ls::admin {
namespace {

constexpr size_t kTokenBytes = 32;  // 256 bits
// Event id of a failed sign-in in the event log.
constexpr int kSignInFailedEvent = 2;
// Event id of a sign-in whose LAST_LOGGED_IN could not be written.
constexpr int kStampFailedEvent = 2;
// The browser's proof of an earlier sign-in (server::DeviceCookies); sent
// only with sign-in requests.
constexpr const char* kDeviceCookie = "LoginDevice";

std::string NewToken() {
  std::array<unsigned char, kTokenBytes> bytes{};
  platform::SecureRandom(bytes.data(), bytes.size());
  return HexLower(bytes.data(), bytes.size());
}

// The credential check without a transaction of its own, so that the
// password change can put it and its own write into one. On success the
// account's stored digest and role are put into found (when given). With
// stamp false LAST_LOGGED_IN is left to the caller. exists, when given,
// tells whether the name has an enabled row at all.
bool CheckLoginIn(server::RequestContext& ctx, storage::Store& data, LocalAccount* found,
                  bool stamp = true, bool* exists = nullptr) {
  auto& ds = data.adsGetUser;
  ds.Close();
  ds.BindText(1, ctx.UserName);
  ds.Open();
  if (exists) *exists = !ds.IsEmpty();
  bool ok = !ds.IsEmpty() && ds.AsText(col::kUserName) == ctx.UserName;
  // A password we would refuse to set cannot be the stored one.
  ok = ok && Utf8ToCp1252(ctx.Password).size() <= kMaxPasswordBytes &&
       PasswordHash(ctx.Password) == ds.AsText(col::kUserPassword);
  if (ok) {
    if (found) {
      found->digest = ds.AsText(col::kUserPassword);
      found->role = data.UserIsViewer(static_cast<int32_t>(ds.AsInt(col::kUserId)))
                        ? server::Role::Viewer
                        : server::Role::Administrator;
    }
    if (stamp) {
      ds.Edit();
      ds.SetText(col::kLastLoggedIn, storage::DateTime::Now().ToText());
      ds.Post();
    }
  }
  ds.Close();
  return ok;
}

// Records the moment of a sign-in in LAST_LOGGED_IN. It is a record only: a
// database that cannot take it (a full disk) must not keep an administrator
// out of the console, where the problem is looked at, so a failure is
// written to the event log and the sign-in goes on.
void StampLastLoggedIn(server::RequestContext& ctx, storage::Store& data) {
  auto& ds = data.adsGetUser;
  try {
    storage::Transaction tx(data.adc);
    ds.Close();
    ds.BindText(1, ctx.UserName);
    ds.Open();
    if (!ds.IsEmpty()) {
      ds.Edit();
      ds.SetText(col::kLastLoggedIn, storage::DateTime::Now().ToText());
      ds.Post();
    }
    ds.Close();
    tx.Commit();
  } catch (const std::exception& e) {
    try {
      ds.Close();
    } catch (const std::exception&) {
      // Closing a dataset whose statement failed; nothing more to undo.
    }
    platform::WriteEvent(platform::ExecutableFileName(), platform::EventType::Warning, 0,
                         kStampFailedEvent,
                         "The sign-in of \"" + ctx.UserName + "\" from " + ctx.Request.peerAddress +
                             " was admitted, but its time could not be recorded in "
                             "LAST_LOGGED_IN: " + e.what());
  }
}

// What the user name and password of a sign-in turned out to be.
enum class Credentials { Local, Directory, Refused, DirectoryUnavailable };

// Directory failures in the event log: one entry a minute per kind.
EventThrottle& DirectoryEvents() {
  static EventThrottle throttle;
  return throttle;
}

server::Role RoleOf(DirectoryRole role) {
  return role == DirectoryRole::Administrator ? server::Role::Administrator : server::Role::Viewer;
}

// The USERS table first; a name it does not have enabled goes to the
// directory when one is configured.
Credentials CheckCredentials(server::RequestContext& ctx, LocalAccount& account,
                             DirectoryVerdict& verdict) {
  auto& data = ctx.Database.Data();
  bool ok = false, exists = false;
  {
    storage::Transaction tx(data.adc);
    ok = CheckLoginIn(ctx, data, &account, false, &exists);
    tx.Commit();
  }
  if (ok) {
    StampLastLoggedIn(ctx, data);
    return Credentials::Local;
  }
  const auto& directory = Directory(ctx.Settings.ldap, ctx.Html.FExeDir);
  if (exists || !directory.Configured()) return Credentials::Refused;
  verdict = directory.SignIn(ctx.UserName, ctx.Password);
  switch (verdict.outcome) {
    case DirectoryVerdict::Outcome::Admitted:
      return Credentials::Directory;
    case DirectoryVerdict::Outcome::Unavailable:
      WriteThrottledEvent(DirectoryEvents(), "unavailable", platform::EventType::Error,
                          "The directory sign-in of " + audit::Quote(ctx.UserName) + " from " +
                              ctx.Request.peerAddress + " was refused: " + verdict.reason +
                              ". Directory accounts cannot sign in until it answers; the "
                              "console's own users still can.");
      return Credentials::DirectoryUnavailable;
    case DirectoryVerdict::Outcome::Refused:
      break;
  }
  // A refusal that is no wrong password (outside the groups, a search the
  // directory refused) tells the operator why an account cannot sign in.
  if (verdict.wrongCredentials) return Credentials::Refused;
  WriteThrottledEvent(DirectoryEvents(), "refused " + verdict.reason,
                      platform::EventType::Information,
                      "The directory sign-in of " + audit::Quote(ctx.UserName) + " from " +
                          ctx.Request.peerAddress + " was refused: " + verdict.reason + ".");
  return Credentials::Refused;
}

// The gate's question for a directory account's session: it holds while the
// account's membership does, asked again at the first request after [ldap]
// recheck seconds since the last answer (0: at every request), and takes
// the role the groups give it then. An unreachable directory ends it too,
// since the membership cannot be known; an account out of its groups loses
// all its sessions.
bool DirectorySessionHolds(server::RequestContext& ctx, server::Session& session) {
  auto* entry = DirectorySessions().Find(session.token);
  if (!entry || entry->user != session.user) return false;
  const auto now = DirectorySignIns::Clock::now();
  const auto& directory = Directory(ctx.Settings.ldap, ctx.Html.FExeDir);
  if (now - entry->checked >= directory.Settings().recheck) {
    const auto verdict = directory.Recheck(entry->dn);
    if (verdict.outcome != DirectoryVerdict::Outcome::Admitted) {
      const bool unavailable = verdict.outcome == DirectoryVerdict::Outcome::Unavailable;
      WriteThrottledEvent(DirectoryEvents(), unavailable ? "unavailable" : "ended " + entry->user,
                          platform::EventType::Warning,
                          "The directory sign-in of " + audit::Quote(entry->user) +
                              " ended: " + verdict.reason + ".");
      // Without a service account the time is simply up.
      const bool unasked = directory.Settings().bindDn.empty();
      SetMessage(ctx, unavailable ? "directory-unavailable"
                      : unasked   ? "directory-again"
                                  : "directory-ended");
      DirectorySessions().End(session.token);
      if (!unavailable && !unasked) ctx.SignIn.EndUser(session.user, &session);
      return false;
    }
    entry->role = verdict.role;
    entry->checked = now;
  }
  entry->used = now;
  session.role = RoleOf(entry->role);
  return true;
}

void ShowPage(server::RequestContext& ctx, std::string_view message) {
  server::LoadTemplate(ctx);
  ReplaceEscaped("#MESSAGE#", message, ctx);
  server::FinishPage(ctx);
}

}  // namespace

std::string PasswordHash(std::string_view password) { return storage::PasswordHashOf(password); }

bool CheckLogin(server::RequestContext& ctx, LocalAccount* found) {
  auto& data = ctx.Database.Data();
  LocalAccount account;
  bool ok = false;
  {
    storage::Transaction tx(data.adc);
    ok = CheckLoginIn(ctx, data, &account, false);
    tx.Commit();
  }
  if (!ok) return false;
  StampLastLoggedIn(ctx, data);
  if (found) *found = std::move(account);
  return true;
}

void SetLoginCookie(server::RequestContext& ctx) {
  ctx.Response.AddCookie("LoginName", ctx.UserName);
}

bool SignIn(server::RequestContext& ctx) {
  const auto now = server::Clock::now();
  const std::int64_t second = platform::WallClockSeconds();
  ctx.SignIn.PrepareDeviceCookies(false);
  // A browser that signed in as this user before is throttled by its own
  // device cookie instead of by the name, so that guessing against the name
  // from elsewhere does not keep it out. Anything else that calls itself a
  // device cookie counts as none.
  std::optional<std::string> device;
  if (const auto cookie = ctx.Request.Cookie(kDeviceCookie))
    device = ctx.SignIn.Devices.Check(ctx.UserName, *cookie, second);
  const std::string byAddress = "address " + ctx.Request.peerAddress;
  const std::string byName = device ? "device " + *device : "user " + ctx.UserName;
  const auto wait =
      std::max(ctx.SignIn.Throttle.Wait(byAddress, now), ctx.SignIn.Throttle.Wait(byName, now));
  if (wait > server::Clock::duration::zero()) {
    // Too many failures from this address or for this name (or this device
    // cookie): not checked at all, and answered like a failure once the
    // wait is over (the connection waits on a timer, no thread does).
    metrics::CountSignIn(metrics::SignInOutcome::Failed);
    SetMessage(ctx, "signin-refused");
    ctx.Response.Redirect("/login.html");
    ctx.Response.delay = std::chrono::ceil<std::chrono::milliseconds>(wait);
    return false;
  }
  LocalAccount account;
  DirectoryVerdict verdict;
  const Credentials credentials = CheckCredentials(ctx, account, verdict);
  if (credentials == Credentials::DirectoryUnavailable) {
    // Nothing was checked, so it counts against neither the address nor
    // the name.
    metrics::CountSignIn(metrics::SignInOutcome::Failed);
    audit::SignInFailed(ctx.UserName, ctx.Request.peerAddress);
    SetMessage(ctx, "directory-unavailable");
    ctx.Response.Redirect("/login.html");
    return false;
  }
  if (credentials == Credentials::Refused) {
    metrics::CountSignIn(metrics::SignInOutcome::Failed);
    audit::SignInFailed(ctx.UserName, ctx.Request.peerAddress);
    // The earlier sign-in, if any, stays as it was.
    const int fromAddress = ctx.SignIn.Throttle.Fail(byAddress, now);
    const int forName = ctx.SignIn.Throttle.Fail(byName, now);
    const auto delay =
        std::max(ctx.SignIn.Throttle.Wait(byAddress, now), ctx.SignIn.Throttle.Wait(byName, now));
    if (delay > server::Clock::duration::zero()) {
      platform::WriteEvent(
          platform::ExecutableFileName(), platform::EventType::Warning, 0, kSignInFailedEvent,
          "Sign-in failed for the user name " + audit::Quote(ctx.UserName) + " from " +
              ctx.Request.peerAddress + " (failure " + std::to_string(fromAddress) +
              " from this address, " + std::to_string(forName) +
              (device ? " with this browser's device cookie" : " for this name") +
              "). Further attempts wait " +
              std::to_string(std::chrono::ceil<std::chrono::seconds>(delay).count()) + " s.");
    }
    SetMessage(ctx, "signin-refused");
    ctx.Response.Redirect("/login.html");
    ctx.Response.delay = std::chrono::ceil<std::chrono::milliseconds>(delay);
    return false;
  }
  // The failures the sign-in was checked under are forgotten; with a device
  // cookie those of the name stay, so guessing goes on waiting.
  ctx.SignIn.Throttle.Succeed(byAddress);
  ctx.SignIn.Throttle.Succeed(byName);
  if (credentials == Credentials::Directory) {
    ctx.SignIn.directoryAccountValid = DirectorySessionHolds;
    StartSession(ctx, ctx.UserName, RoleOf(verdict.role), server::AccountSource::Directory);
    const auto at = DirectorySignIns::Clock::now();
    DirectorySessions().Start(ctx.CurrentSession->token,
                              {ctx.UserName, verdict.dn, verdict.role, at, at},
                              ctx.Guards.sessionIdle);
    return true;
  }
  StartSession(ctx, ctx.UserName, account.role, server::AccountSource::Local, account.digest);
  return true;
}

void StartSession(server::RequestContext& ctx, const std::string& user, server::Role role,
                  server::AccountSource source, const std::string& digest) {
  metrics::CountSignIn(metrics::SignInOutcome::Succeeded);
  audit::SignedIn(user, ctx.Request.peerAddress);
  server::Session session;
  session.user = user;
  session.token = NewToken();
  session.digest = digest;
  session.role = role;
  session.source = source;
  server::Session& started = ctx.SignIn.Start(std::move(session), server::Clock::now());
  ctx.UserName = user;
  ctx.CurrentSession = &started;
  ctx.UserRole = role;
  SetLoginCookie(ctx);
  ctx.Response.AddCookie("SessionToken", started.token);
  ctx.SignIn.PrepareDeviceCookies(true);
  if (ctx.SignIn.Devices.Enabled()) {
    const std::int64_t second = platform::WallClockSeconds();
    ctx.Response.AddCookie(kDeviceCookie, ctx.SignIn.Devices.Issue(user, second));
    ctx.Response.cookies.back().path = "/login.html";
    ctx.Response.cookies.back().maxAge = static_cast<int>(ctx.SignIn.Devices.Lifetime().count());
  }
  ctx.Response.Redirect("/index.html");
}

std::optional<server::Role> LocalAccountRole(server::RequestContext& ctx, ConsoleState& console,
                                             const server::Session& session) {
  // Looked up again only when the database may have changed since: a
  // reconnect, a write of this process, another program's commit.
  const auto state = DatabaseStateOf(ctx);
  auto& kept = console.SignedInAccount;
  if (state && kept.state == state && kept.user == session.user && kept.digest == session.digest)
    return kept.enabled ? std::optional(kept.role) : std::nullopt;
  auto& data = ctx.Database.Data();
  auto& ds = data.adsGetUser;
  ds.Close();
  ds.BindText(1, session.user);
  ds.Open();
  // A password set since the sign-in (lsctl reset-password, another
  // program) ends it as a disabled account does.
  const bool ok = !ds.IsEmpty() && ds.AsText(col::kUserName) == session.user &&
                  ds.AsText(col::kUserPassword) == session.digest;
  const int32_t id = ok ? static_cast<int32_t>(ds.AsInt(col::kUserId)) : 0;
  ds.Close();
  // The role as stored now: a user made a Viewer loses the changes at once.
  const server::Role role = ok && data.UserIsViewer(id) ? server::Role::Viewer
                                                        : server::Role::Administrator;
  kept = {state, session.user, session.digest, ok, role};
  return ok ? std::optional(role) : std::nullopt;
}

namespace {

// A token that may have leaked with the old password stops working: the
// request's session gets a new one, the user's other sessions end.
void RenewSessionToken(server::RequestContext& ctx, const std::string& digest) {
  server::Session* session = ctx.CurrentSession;
  if (!session) return;
  session->digest = digest;
  session->token = NewToken();
  ctx.Response.AddCookie("SessionToken", session->token);
  ctx.SignIn.EndUser(session->user, session);
}

}  // namespace

void ChangeMyPassword(server::RequestContext& ctx) {
  ctx.Password = ctx.Request.Param("oldpassword");
  ctx.NewPassword = ctx.Request.Param("newpassword1");
  ctx.NewPasswordRepeat = ctx.Request.Param("newpassword2");
  if (ctx.NewPassword.empty()) {
    ShowPage(ctx, "");
    return;
  }
  // The repeat is the form's own check; a request without it takes the new
  // password as given.
  if (ctx.Request.HasParam("newpassword2") && ctx.NewPassword != ctx.NewPasswordRepeat) {
    ShowPage(ctx, "The two new passwords do not match. Your password was not changed.");
    return;
  }
  CheckPasswordLength(ctx.NewPassword);
  auto& data = ctx.Database.Data();
  storage::Transaction tx(data.adc);
  if (!CheckLoginIn(ctx, data, nullptr)) {
    audit::PasswordChangeRefused(ctx.UserName, "the current password was wrong");
    SetMessage(ctx, "password-wrong");
    ctx.Response.Redirect("/changemypassword.html");
    return;
  }
  auto& ds = data.adsGetUser;
  ds.Close();
  ds.BindText(1, ctx.UserName);
  ds.Open();
  ds.Edit();
  ds.SetText(col::kUserPassword, PasswordHash(ctx.NewPassword));
  ds.Post();
  ds.Close();
  tx.Commit();
  audit::PasswordChanged(ctx.UserName, ctx.UserName);
  SetMessage(ctx, "password-changed");
  RenewSessionToken(ctx, PasswordHash(ctx.NewPassword));
  ctx.Response.Redirect("/index.html");
}

void ChangePassword(server::RequestContext& ctx) {
  ctx.Password = ctx.Request.Param("password");
  if (ctx.Password.empty()) {
    server::LoadTemplate(ctx);
    NamePasswordUser(ctx);
    server::FinishPage(ctx);
    return;
  }
  ctx.RecordId = ParamToInt(ctx.Request.Param("id"));
  CheckPasswordLength(ctx.Password);
  auto& data = ctx.Database.Data();
  storage::Transaction tx(data.adc);
  auto& ds = data.adsUSER;
  ds.Close();
  ds.BindInt(1, ctx.RecordId);
  ds.Open();
  if (ds.IsEmpty()) {
    ds.Close();
    throw Error("No user has the identifier " + std::to_string(ctx.RecordId) +
                ". No password was changed.");
  }
  const std::string whose = ds.AsText(col::kUserName);
  const bool own = ctx.CurrentSession && whose == ctx.CurrentSession->user;
  ds.Edit();
  ds.SetText(col::kUserPassword, PasswordHash(ctx.Password));
  ds.Post();
  SetMessage(ctx, "password-set", ds.AsText(col::kUserName));
  ds.Close();
  tx.Commit();
  audit::PasswordChanged(whose, ctx.UserName);
  // The user's sessions end; one's own goes on with a new token.
  if (own) {
    RenewSessionToken(ctx, PasswordHash(ctx.Password));
  } else {
    ctx.SignIn.EndUser(whose);
  }
  ctx.Response.Redirect("/users.html");
}

}  // namespace ls::admin
