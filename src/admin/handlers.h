#pragma once
// The administration page handlers the router dispatches to.
#include <string>
#include <string_view>

#include "server/request_context.h"

namespace ls::admin {

class ConsoleState;

std::string PasswordHash(std::string_view password);
bool CheckLogin(server::RequestContext& ctx);
void SetLoginCookie(server::RequestContext& ctx);
// The sign-in of "/login.html" with both parameters; true when it answered.
bool SignIn(server::RequestContext& ctx);
// True when the remembered user (MC_User) still names an enabled USERS row,
// exactly as a sign-in would find it; for a directory account, while it is
// still in its group (asked again after [ldap] recheck). Call with
// RequestLock held.
bool SignedInUserIsEnabled(server::RequestContext& ctx, ConsoleState& console);
void ChangeMyPassword(server::RequestContext& ctx);
void ChangePassword(server::RequestContext& ctx);

void ListLicenses(server::RequestContext& ctx);
void EditLicense(server::RequestContext& ctx);
void SaveLicense(server::RequestContext& ctx);
void DeleteLicense(server::RequestContext& ctx);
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
