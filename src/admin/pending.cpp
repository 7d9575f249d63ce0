// Placeholders until the administration pages land; each answers the error reply.
#include "admin/handlers.h"
#include "support/error.h"

namespace ls::admin {
namespace {
// Marked noreturn so that the stubs with a result (a string or a bool) need no return statement
// after calling it; the thrown Error leaves each caller at once.
[[noreturn]] void Pending() { throw Error("This page is not available yet."); }
}  // namespace
std::string PasswordHash(std::string_view) { Pending(); }
bool CheckLogin(server::RequestContext&) { Pending(); }
// Writes the LoginName cookie from ctx.UserName. The gate calls it after setting the name and
// sign-out calls it after clearing the name, so the same call either refreshes the cookie or
// empties it.
void SetLoginCookie(server::RequestContext& ctx) { ctx.Response.AddCookie("LoginName", ctx.UserName); }
bool SignIn(server::RequestContext&) { Pending(); }
void ChangeMyPassword(server::RequestContext&) { Pending(); }
void ChangePassword(server::RequestContext&) { Pending(); }
void ListLicenses(server::RequestContext&) { Pending(); }
void EditLicense(server::RequestContext&) { Pending(); }
void SaveLicense(server::RequestContext&) { Pending(); }
void DeleteLicense(server::RequestContext&) { Pending(); }
void ListLicenseUsage(server::RequestContext&) { Pending(); }
void ListComputers(server::RequestContext&) { Pending(); }
void EditComputer(server::RequestContext&) { Pending(); }
void SaveComputer(server::RequestContext&) { Pending(); }
void DeleteComputer(server::RequestContext&) { Pending(); }
void ListUsers(server::RequestContext&) { Pending(); }
void EditUser(server::RequestContext&) { Pending(); }
void SaveUser(server::RequestContext&) { Pending(); }
void DeleteUser(server::RequestContext&) { Pending(); }
}  // namespace ls::admin
