#pragma once
// The administration page handlers the router dispatches to.
#include <optional>
#include <string>
#include <string_view>

#include "server/request_context.h"
#include "server/role.h"
#include "server/sign_in_state.h"

namespace ls::admin {

class ConsoleState;
class DirectoryConversations;

std::string PasswordHash(std::string_view password);
// What the credential check found of a USERS account.
struct LocalAccount {
  std::string digest;  // USER_PASSWORD
  server::Role role = server::Role::Administrator;
};
// True when ctx.UserName and ctx.Password name an enabled user with that
// password; records LAST_LOGGED_IN then and puts the account into found.
bool CheckLogin(server::RequestContext& ctx, LocalAccount* found = nullptr);
void SetLoginCookie(server::RequestContext& ctx);
// The sign-in of "/login.html" with both parameters; true when it answered.
// Call with RequestLock held. A name that goes to the directory is answered
// later (a deferred reply): the lock is released and the directory asked on
// a thread of conversations, which takes the lock again only to conclude.
bool SignIn(server::RequestContext& ctx, DirectoryConversations& conversations);
// Starts a signed-in session for user with role, once its credentials were
// checked (by USERS or by the directory), and answers the request as a
// sign-in does: audit entry, the cookies LoginName and SessionToken (and the
// device cookie), the redirect to /index.html. In the default mode the
// session replaces the remembered sign-in; with [session] concurrent it is
// one more. digest: a local account's USER_PASSWORD, so that a password set
// later ends the session; a directory account has none. Call with
// RequestLock held.
void StartSession(server::RequestContext& ctx, const std::string& user, server::Role role,
                  server::AccountSource source = server::AccountSource::Local,
                  const std::string& digest = {});
// The role of a local session's account while it still may be signed in:
// the USERS row of its name (exactly, as a sign-in finds it) is enabled and
// holds the digest the sign-in found; nullopt otherwise. Call with
// RequestLock held.
std::optional<server::Role> LocalAccountRole(server::RequestContext& ctx, ConsoleState& console,
                                             const server::Session& session);
void ChangeMyPassword(server::RequestContext& ctx);
void ChangePassword(server::RequestContext& ctx);

void ListLicenses(server::RequestContext& ctx);
void EditLicense(server::RequestContext& ctx);
// Both drop the licence's cached reply through console.
void SaveLicense(server::RequestContext& ctx, ConsoleState& console);
void DeleteLicense(server::RequestContext& ctx, ConsoleState& console);
void ListLicenseUsage(server::RequestContext& ctx);

void ListComputers(server::RequestContext& ctx);
void EditComputer(server::RequestContext& ctx);
void SaveComputer(server::RequestContext& ctx);
void DeleteComputer(server::RequestContext& ctx);

void ListUsers(server::RequestContext& ctx);
void EditUser(server::RequestContext& ctx);
void SaveUser(server::RequestContext& ctx);
void DeleteUser(server::RequestContext& ctx);

}  // namespace ls::admin
