// Sign-in, the sign-in cookie and the two password pages.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "admin/console.h"
#include "admin/console_state.h"
#include "admin/directory.h"
#include "admin/handlers.h"
#include "admin/page_support.h"
#include "platform/directory.h"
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

server::Role RoleOf(DirectoryRole role) {
  return role == DirectoryRole::Administrator ? server::Role::Administrator : server::Role::Viewer;
}

// The USERS table first. Directory: the name is not an enabled user there
// and a directory is configured, so the directory decides (DirectoryVerdictOf).
Credentials CheckLocalCredentials(server::RequestContext& ctx, LocalAccount& account) {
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
  return Credentials::Directory;
}

// What the directory's verdict means for the sign-in, with its entries in
// the event log. Call with RequestLock held.
Credentials CredentialsOf(server::RequestContext& ctx, DirectoryConversations& conversations,
                          const DirectoryVerdict& verdict) {
  switch (verdict.outcome) {
    case DirectoryVerdict::Outcome::Admitted:
      return Credentials::Directory;
    case DirectoryVerdict::Outcome::Unavailable:
      WriteThrottledEvent(conversations.Events(), "unavailable", platform::EventType::Error,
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
  WriteThrottledEvent(conversations.Events(), "refused " + verdict.reason,
                      platform::EventType::Information,
                      "The directory sign-in of " + audit::Quote(ctx.UserName) + " from " +
                          ctx.Request.peerAddress + " was refused: " + verdict.reason + ".");
  return Credentials::Refused;
}

// A request answered on a thread of directory conversations: a copy of the
// request and of what its ctx holds, kept until the answer is sent (as a
// page built later keeps them, BuildOutsideLock).
struct DirectoryRequest {
  explicit DirectoryRequest(server::RequestContext& from)
      : request(from.Request), response(std::move(from.Response)), ctx{from, request, response} {
    ctx.Document = from.Document;
    ctx.FilePath = from.FilePath;
    ctx.UserName = from.UserName;
    ctx.Password = from.Password;
    ctx.Routes = from.Routes;
    ctx.Again = from.Again;
  }
  server::HttpRequest request;
  server::HttpResponse response;
  server::RequestContext ctx;
};

using Ask = std::function<DirectoryVerdict(const std::shared_ptr<platform::DirectoryCancel>&)>;
// Called with RequestLock held (ctx.Lock); true: the request is to be
// answered once more from the start (ctx.Again), with the cookies set so far.
using Conclude = std::function<bool(server::RequestContext&, const DirectoryVerdict&)>;

// The reply of the request answered once more, with the cookies the
// conclusion set (a message for the sign-in page) added where it has none.
void AnswerAgain(const std::shared_ptr<DirectoryRequest>& job, const server::ReplySink& sink) {
  auto cookies = std::move(job->response.cookies);
  const auto give = [cookies, sink](server::HttpResponse r) {
    for (const auto& c : cookies) {
      if (std::none_of(r.cookies.begin(), r.cookies.end(),
                       [&c](const server::ResponseCookie& k) { return k.name == c.name; }))
        r.cookies.push_back(c);
    }
    sink(std::move(r));
  };
  server::HttpResponse again;
  job->ctx.Again(job->request, again);
  if (!again.deferred) return give(std::move(again));
  auto start = std::move(again.deferred);
  start(give);
}

// Answers the request later, off RequestLock and off the connection's
// thread: ask (the directory conversation) runs on a thread of
// conversations, conclude then with RequestLock held. With no room for one
// more conversation, conclude gets Unavailable at once.
void AskDirectory(server::RequestContext& ctx, DirectoryConversations& conversations, Ask ask,
                  Conclude conclude) {
  if (ctx.Lock && ctx.Lock->owns_lock()) ctx.Lock->unlock();
  auto job = std::make_shared<DirectoryRequest>(ctx);
  ctx.Response = server::HttpResponse();
  ctx.Response.deferred = [job, &conversations, ask = std::move(ask),
                           conclude = std::move(conclude)](server::ReplySink sink) {
    auto finish = [job, conclude, sink](const DirectoryVerdict& verdict) {
      bool again = false;
      try {
        std::unique_lock<std::mutex> lock(job->ctx.RequestLock);
        job->ctx.Lock = &lock;
        again = conclude(job->ctx, verdict);
        job->ctx.Lock = nullptr;
      } catch (const std::exception& e) {
        job->ctx.Lock = nullptr;
        server::SetFailureReply(job->response, e);
      }
      // The password is not kept beyond the conversation.
      job->ctx.Password.assign(job->ctx.Password.size(), '\0');
      if (!again) return sink(std::move(job->response));
      try {
        AnswerAgain(job, sink);
      } catch (const std::exception& e) {
        server::HttpResponse failed;
        server::SetFailureReply(failed, e);
        sink(std::move(failed));
      }
    };
    const bool started = conversations.Start([ask, finish](const auto& cancel) {
      DirectoryVerdict verdict;
      try {
        verdict = ask(cancel);
      } catch (const std::exception& e) {
        verdict.outcome = DirectoryVerdict::Outcome::Unavailable;
        verdict.reason = std::string(FailureText(e));
      }
      finish(verdict);
    });
    if (!started) {
      DirectoryVerdict busy;
      busy.outcome = DirectoryVerdict::Outcome::Unavailable;
      busy.reason = "too many directory conversations at once (" +
                    std::to_string(DirectoryConversations::kMaxAtOnce) +
                    "), or the server is stopping";
      finish(busy);
    }
  };
}

// What the membership check of a directory session found, with RequestLock
// held: the entry's role renewed, or the session (and, out of the groups,
// every session of the account) ended with the sign-in page's reason.
// The request is then answered once more, through the gate.
bool ConcludeRecheck(server::RequestContext& ctx, DirectoryConversations& conversations,
                     const std::string& token, const DirectoryVerdict& verdict) {
  auto* entry = conversations.SignIns().Find(token);
  if (!entry) return true;  // ended meanwhile: the gate says so
  const auto& directory = Directory(ctx.Settings.ldap, ctx.Html.FExeDir);
  if (verdict.outcome == DirectoryVerdict::Outcome::Admitted) {
    entry->role = verdict.role;
    entry->checked = DirectorySignIns::Clock::now();
    entry->fresh = true;
    return true;
  }
  const bool unavailable = verdict.outcome == DirectoryVerdict::Outcome::Unavailable;
  const std::string user = entry->user;
  WriteThrottledEvent(conversations.Events(), unavailable ? "unavailable" : "ended " + user,
                      platform::EventType::Warning,
                      "The directory sign-in of " + audit::Quote(user) + " ended: " +
                          verdict.reason + ".");
  // Without a service account the time is simply up.
  const bool unasked = directory.Settings().bindDn.empty();
  SetMessage(ctx, unavailable ? "directory-unavailable"
                  : unasked   ? "directory-again"
                              : "directory-ended");
  conversations.SignIns().End(token);
  if (!unavailable && !unasked) ctx.SignIn.EndUser(user);
  return true;
}

// The gate's question for a directory account's session: it holds while the
// account's membership does, asked again at the first request after [ldap]
// recheck seconds since the last answer (0: at every request), and takes
// the role the groups give it then. An unreachable directory ends it too,
// since the membership cannot be known; an account out of its groups loses
// all its sessions. The directory is asked off RequestLock: the request is
// then answered later (false with a deferred reply), once more through the
// gate when the answer has come.
bool DirectorySessionHolds(server::RequestContext& ctx, server::Session& session,
                           DirectoryConversations& conversations) {
  auto* entry = conversations.SignIns().Find(session.token);
  if (!entry || entry->user != session.user) return false;
  const auto now = DirectorySignIns::Clock::now();
  const auto& directory = Directory(ctx.Settings.ldap, ctx.Html.FExeDir);
  if (entry->fresh) {
    entry->fresh = false;
  } else if (now - entry->checked >= directory.Settings().recheck) {
    if (ctx.Again) {
      const std::string token = session.token, dn = entry->dn;
      AskDirectory(
          ctx, conversations,
          [&directory, dn](const std::shared_ptr<platform::DirectoryCancel>& cancel) {
            return directory.Recheck(dn, cancel);
          },
          [token, &conversations](server::RequestContext& c, const DirectoryVerdict& verdict) {
            return ConcludeRecheck(c, conversations, token, verdict);
          });
      return false;
    }
    // No router behind the request: asked here.
    const std::string token = session.token;
    ConcludeRecheck(ctx, conversations, token, directory.Recheck(entry->dn));
    entry = conversations.SignIns().Find(token);
    if (!entry) return false;
    entry->fresh = false;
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

namespace {

// The throttle's keys of one sign-in: its address, and its name or the
// browser's device cookie of that name.
struct SignInKeys {
  std::string byAddress, byName;
  bool device = false;
};

// Answers a sign-in whose credentials were checked. Call with RequestLock held.
bool ConcludeSignIn(server::RequestContext& ctx, const SignInKeys& keys, Credentials credentials,
                    const LocalAccount& account, const DirectoryVerdict& verdict,
                    DirectoryConversations& conversations) {
  const auto now = server::Clock::now();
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
    const int fromAddress = ctx.SignIn.Throttle.Fail(keys.byAddress, now);
    const int forName = ctx.SignIn.Throttle.Fail(keys.byName, now);
    const auto delay = std::max(ctx.SignIn.Throttle.Wait(keys.byAddress, now),
                                ctx.SignIn.Throttle.Wait(keys.byName, now));
    if (delay > server::Clock::duration::zero()) {
      platform::WriteEvent(
          platform::ExecutableFileName(), platform::EventType::Warning, 0, kSignInFailedEvent,
          "Sign-in failed for the user name " + audit::Quote(ctx.UserName) + " from " +
              ctx.Request.peerAddress + " (failure " + std::to_string(fromAddress) +
              " from this address, " + std::to_string(forName) +
              (keys.device ? " with this browser's device cookie" : " for this name") +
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
  ctx.SignIn.Throttle.Succeed(keys.byAddress);
  ctx.SignIn.Throttle.Succeed(keys.byName);
  if (credentials == Credentials::Directory) {
    ctx.SignIn.directoryAccountValid = [&conversations](server::RequestContext& c,
                                                        server::Session& session) {
      return DirectorySessionHolds(c, session, conversations);
    };
    // The account as the directory spells it, whatever letter case and
    // blanks were typed: one name in the sessions, CREATED_BY, CHANGED_BY
    // and the audit trail.
    const std::string user = verdict.name.empty() ? ctx.UserName : verdict.name;
    StartSession(ctx, user, RoleOf(verdict.role), server::AccountSource::Directory);
    const auto at = DirectorySignIns::Clock::now();
    conversations.SignIns().Start(ctx.CurrentSession->token,
                                  {user, verdict.dn, verdict.role, at, at}, ctx.Guards.sessionIdle);
    return true;
  }
  StartSession(ctx, ctx.UserName, account.role, server::AccountSource::Local, account.digest);
  return true;
}

}  // namespace

bool SignIn(server::RequestContext& ctx, DirectoryConversations& conversations) {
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
  SignInKeys keys{"address " + ctx.Request.peerAddress,
                  device ? "device " + *device : "user " + ctx.UserName, device.has_value()};
  const auto wait = std::max(ctx.SignIn.Throttle.Wait(keys.byAddress, now),
                             ctx.SignIn.Throttle.Wait(keys.byName, now));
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
  const Credentials credentials = CheckLocalCredentials(ctx, account);
  if (credentials != Credentials::Directory)
    return ConcludeSignIn(ctx, keys, credentials, account, {}, conversations);
  // The directory is asked with nothing held: the licence endpoint, the
  // health check and the other pages go on while it takes its time.
  const auto& directory = Directory(ctx.Settings.ldap, ctx.Html.FExeDir);
  AskDirectory(
      ctx, conversations,
      [&directory, user = ctx.UserName, password = ctx.Password](
          const std::shared_ptr<platform::DirectoryCancel>& cancel) mutable {
        auto verdict = directory.SignIn(user, password, cancel);
        password.assign(password.size(), '\0');
        return verdict;
      },
      [keys, &conversations](server::RequestContext& c, const DirectoryVerdict& verdict) {
        ConcludeSignIn(c, keys, CredentialsOf(c, conversations, verdict), {}, verdict,
                       conversations);
        return false;
      });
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
