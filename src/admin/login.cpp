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
// password change can put it and its own write into one. The caller sets
// MC_User (and MC_Digest, which receives the stored digest) once the
// transaction is committed. With stamp false LAST_LOGGED_IN is left to the
// caller.
// found, when given, tells whether the name has an enabled row at all.
bool CheckLoginIn(server::RequestContext& ctx, storage::Store& data, std::string& digest,
                  bool stamp = true, bool* found = nullptr) {
  auto& ds = data.adsGetUser;
  ds.Close();
  ds.BindText(1, ctx.UserName);
  ds.Open();
  if (found) *found = !ds.IsEmpty();
  bool ok = !ds.IsEmpty() && ds.AsText("USER_NAME") == ctx.UserName;
  // A password we would refuse to set cannot be the stored one.
  ok = ok && Utf8ToCp1252(ctx.Password).size() <= kMaxPasswordBytes &&
       PasswordHash(ctx.Password) == ds.AsText("USER_PASSWORD");
  if (ok) {
    digest = ds.AsText("USER_PASSWORD");
    if (stamp) {
      ds.Edit();
      ds.SetText("LAST_LOGGED_IN", storage::DateTime::Now().ToText());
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
      ds.SetText("LAST_LOGGED_IN", storage::DateTime::Now().ToText());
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

// The USERS table first; a name it does not have enabled goes to the
// directory when one is configured.
Credentials CheckCredentials(server::RequestContext& ctx, DirectoryVerdict& verdict) {
  auto& data = ctx.Database.Data();
  std::string digest;
  bool ok = false, found = false;
  {
    storage::Transaction tx(data.adc);
    ok = CheckLoginIn(ctx, data, digest, false, &found);
    tx.Commit();
  }
  if (ok) {
    StampLastLoggedIn(ctx, data);
    ctx.SignIn.MC_User = ctx.UserName;
    ctx.SignIn.MC_Digest = digest;
    return Credentials::Local;
  }
  const auto& directory = Directory(ctx.Html.FExeDir);
  if (found || !directory.Configured()) return Credentials::Refused;
  verdict = directory.SignIn(ctx.UserName, ctx.Password);
  switch (verdict.outcome) {
    case DirectoryVerdict::Outcome::Admitted:
      // One role until the console has more: Administrators only.
      if (verdict.role == DirectoryRole::Administrator) return Credentials::Directory;
      verdict.outcome = DirectoryVerdict::Outcome::Refused;
      verdict.reason = "the account is not in admin_group";
      break;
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

void ShowPage(server::RequestContext& ctx, std::string_view message) {
  server::LoadTemplate(ctx);
  ReplaceEscaped("#MESSAGE#", message, ctx);
  server::FinishPage(ctx);
}

}  // namespace

std::string PasswordHash(std::string_view password) { return storage::PasswordHashOf(password); }

bool CheckLogin(server::RequestContext& ctx) {
  auto& data = ctx.Database.Data();
  std::string digest;
  bool ok = false;
  {
    storage::Transaction tx(data.adc);
    ok = CheckLoginIn(ctx, data, digest, false);
    tx.Commit();
  }
  if (!ok) return false;
  StampLastLoggedIn(ctx, data);
  ctx.SignIn.MC_User = ctx.UserName;
  ctx.SignIn.MC_Digest = digest;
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
  DirectoryVerdict verdict;
  const Credentials credentials = CheckCredentials(ctx, verdict);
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
  metrics::CountSignIn(metrics::SignInOutcome::Succeeded);
  audit::SignedIn(ctx.UserName, ctx.Request.peerAddress);
  // The failures the sign-in was checked under are forgotten; with a device
  // cookie those of the name stay, so guessing goes on waiting.
  ctx.SignIn.Throttle.Succeed(byAddress);
  ctx.SignIn.Throttle.Succeed(byName);
  ctx.SignIn.MC_LastUse = now;
  ctx.SignIn.MC_Token = NewToken();
  if (credentials == Credentials::Directory) {
    // No USERS row and no digest: the gate asks the directory instead.
    ctx.SignIn.MC_User = ctx.UserName;
    ctx.SignIn.MC_Digest.clear();
    const auto at = DirectorySignIns::Clock::now();
    DirectorySessions().Start(ctx.SignIn.MC_Token,
                              {ctx.UserName, verdict.dn, verdict.role, at, at},
                              ctx.Guards.sessionIdle);
  }
  SetLoginCookie(ctx);
  ctx.Response.AddCookie("SessionToken", ctx.SignIn.MC_Token);
  ctx.SignIn.PrepareDeviceCookies(true);
  if (ctx.SignIn.Devices.Enabled()) {
    ctx.Response.AddCookie(kDeviceCookie, ctx.SignIn.Devices.Issue(ctx.UserName, second));
    ctx.Response.cookies.back().path = "/login.html";
    ctx.Response.cookies.back().maxAge = static_cast<int>(ctx.SignIn.Devices.Lifetime().count());
  }
  ctx.Response.Redirect("/index.html");
  return true;
}

// A directory account's sign-in holds while its membership does: asked
// again at the first request after [ldap] recheck seconds since the last
// answer (0: at every request). An unreachable directory ends it too, since
// the membership cannot be known.
static bool DirectorySignInHolds(server::RequestContext& ctx, DirectorySignIns::Entry& entry) {
  if (entry.user != ctx.SignIn.MC_User) return false;
  const auto now = DirectorySignIns::Clock::now();
  const auto& directory = Directory(ctx.Html.FExeDir);
  if (now - entry.checked >= directory.Settings().recheck) {
    const auto verdict = directory.Recheck(entry.dn);
    if (verdict.outcome != DirectoryVerdict::Outcome::Admitted ||
        verdict.role != DirectoryRole::Administrator) {
      const bool unavailable = verdict.outcome == DirectoryVerdict::Outcome::Unavailable;
      WriteThrottledEvent(DirectoryEvents(), unavailable ? "unavailable" : "ended",
                          platform::EventType::Warning,
                          "The directory sign-in of " + audit::Quote(entry.user) + " ended: " +
                              (verdict.reason.empty() ? "the account is not in admin_group"
                                                      : verdict.reason) + ".");
      // Without a service account the time is simply up.
      const bool unasked = directory.Settings().bindDn.empty();
      SetMessage(ctx, unavailable ? "directory-unavailable"
                      : unasked   ? "directory-again"
                                  : "directory-ended");
      DirectorySessions().End(ctx.SignIn.MC_Token);
      return false;
    }
    entry.role = verdict.role;
    entry.checked = now;
  }
  entry.used = now;
  return true;
}

bool SignedInUserIsEnabled(server::RequestContext& ctx, ConsoleState& console) {
  if (auto* entry = DirectorySessions().Find(ctx.SignIn.MC_Token))
    return DirectorySignInHolds(ctx, *entry);
  // Looked up again only when the database may have changed since: a
  // reconnect, a write of this process, another program's commit.
  const auto state = DatabaseStateOf(ctx);
  auto& kept = console.SignedInAccount;
  if (state && kept.state == state && kept.user == ctx.SignIn.MC_User &&
      kept.digest == ctx.SignIn.MC_Digest)
    return kept.enabled;
  auto& ds = ctx.Database.Data().adsGetUser;
  ds.Close();
  ds.BindText(1, ctx.SignIn.MC_User);
  ds.Open();
  // A password set since the sign-in (lsctl reset-password, another
  // program) ends it as a disabled account does.
  const bool ok = !ds.IsEmpty() && ds.AsText("USER_NAME") == ctx.SignIn.MC_User &&
                  ds.AsText("USER_PASSWORD") == ctx.SignIn.MC_Digest;
  ds.Close();
  kept = {state, ctx.SignIn.MC_User, ctx.SignIn.MC_Digest, ok};
  return ok;
}

static void RenewSessionToken(server::RequestContext& ctx) {
  ctx.SignIn.MC_Token = NewToken();
  ctx.Response.AddCookie("SessionToken", ctx.SignIn.MC_Token);
}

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
  std::string digest;
  if (!CheckLoginIn(ctx, data, digest)) {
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
  ds.SetText("USER_PASSWORD", PasswordHash(ctx.NewPassword));
  ds.Post();
  ds.Close();
  tx.Commit();
  audit::PasswordChanged(ctx.UserName, ctx.UserName);
  ctx.SignIn.MC_User = ctx.UserName;
  ctx.SignIn.MC_Digest = PasswordHash(ctx.NewPassword);
  SetMessage(ctx, "password-changed");
  // A token that may have leaked with the old password stops working.
  RenewSessionToken(ctx);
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
  const std::string whose = ds.AsText("USER_NAME");
  const bool own = ds.AsText("USER_NAME") == ctx.SignIn.MC_User;
  ds.Edit();
  ds.SetText("USER_PASSWORD", PasswordHash(ctx.Password));
  ds.Post();
  SetMessage(ctx, "password-set", ds.AsText("USER_NAME"));
  ds.Close();
  tx.Commit();
  audit::PasswordChanged(whose, ctx.UserName);
  // Only the signed-in user has a session; a new password gives it a new token.
  if (own) {
    ctx.SignIn.MC_Digest = PasswordHash(ctx.Password);
    RenewSessionToken(ctx);
  }
  ctx.Response.Redirect("/users.html");
}

}  // namespace ls::admin
