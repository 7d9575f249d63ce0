// The user list, form, save and delete.
#include <string>
#include <vector>

#include "admin/console.h"
#include "admin/handlers.h"
#include "admin/list_data.h"
#include "admin/page_support.h"
#include "server/database_service.h"
#include "server/page_builder.h"
#include "server/render.h"
#include "server/sign_in_state.h"
#include "storage/database.h"
#include "support/audit.h"
#include "base/error.h"
#include "base/int_conv.h"
#include "storage/records.h"

namespace ls::admin {
namespace {

constexpr ListColumn kUserColumns[] = {
    {"ID", "ID", col::kUserId},
    {col::kUserName, "User Name", col::kUserName},
    {col::kUserEmail, "EMail", col::kUserEmail},
    {col::kUserFirstName, "First Name", col::kUserFirstName},
    {col::kUserLastName, "Last Name", col::kUserLastName},
    {col::kLastLoggedIn, "Last Logged In", col::kLastLoggedIn},
    {col::kCreated, "Created", col::kCreated},
    {col::kCreatedBy, "Created By", col::kCreatedBy},
    {col::kChanged, "Changed", col::kChanged},
    {col::kChangedBy, "Changed By", col::kChangedBy},
};

constexpr RowLink kUserLinks[] = {
    {"    <a class=\"dropdown-item\" href=\"user_edit.html?id=", "\">View</a>"},
    {"    <a class=\"dropdown-item\" href=\"changepassword.html?id=", "\">Change Password</a>"},
    {"    <a class=\"dropdown-item\" onclick=\"return checkDelete();\" href=\"user_delete.html?id=",
     "\">Delete</a>"},
};

std::string UserRowId(const storage::Dataset& ds) { return EscapedText(ds, col::kUserId); }

// Whether the user is the last one who can sign in and undo a change of
// it: the only enabled user, or the only enabled Administrator (the others
// all Viewers). Disabling or deleting such a user, or making it a Viewer,
// would leave nobody who can.
enum class LastOne { No, EnabledUser, Administrator };
LastOne IsLastOne(storage::Store& data, int32_t userId) {
  storage::Dataset enabled(
      data.adc, storage::UsersTable(),
      storage::Sql({"select * from ", tbl::kUsers, " where ", col::kUserDisabled, "=0"}));
  enabled.Open();
  std::vector<int32_t> ids;
  for (enabled.First(); !enabled.IsEmpty() && !enabled.Eof(); enabled.Next())
    ids.push_back(static_cast<int32_t>(enabled.AsInt(col::kUserId)));
  enabled.Close();
  bool found = false, otherUsers = false, otherAdministrators = false;
  for (const int32_t id : ids) {
    if (id == userId) {
      found = true;
    } else {
      otherUsers = true;
      otherAdministrators = otherAdministrators || !data.UserIsViewer(id);
    }
  }
  if (!found || data.UserIsViewer(userId)) return LastOne::No;
  if (!otherUsers) return LastOne::EnabledUser;
  return otherAdministrators ? LastOne::No : LastOne::Administrator;
}

// Ends every session of the user (the request's own among them: the
// request then goes on without one).
void EndSessionsOf(server::RequestContext& ctx, const std::string& user) {
  if (ctx.CurrentSession && ctx.CurrentSession->user == user) ctx.CurrentSession = nullptr;
  ctx.SignIn.EndUser(user);
}

}  // namespace

const PagedList& UserList() {
  static const PagedList list{"users", &storage::UsersTable, kUserColumns, kUserLinks, UserRowId};
  return list;
}

void ListUsers(server::RequestContext& ctx) {
  server::LoadTemplate(ctx);
  server::BuildOutsideLock(ctx, [](server::RequestContext& page, storage::Store& data) {
    if (!RenderPagedTableIfBig(page, data, UserList(), std::nullopt)) {
      auto& ds = data.adsUSERS;
      ds.Close();
      ds.Open();
      RenderListTable(page, ds, kUserColumns, kUserLinks, UserRowId);
      ds.Close();
    }
    server::FinishPage(page);
  });
}

void EditUser(server::RequestContext& ctx) {
  server::LoadTemplate(ctx);
  const std::string id = ctx.Request.Param("id");
  // The form shows the identifier as it came, but the row is looked up by its
  // value, so "0x10" shows (and later saves) the same user as "16".
  const int32_t userId = ParamToInt(id);
  auto& data = ctx.Database.Data();
  auto& ds = data.adsUSER;
  ds.Close();
  ds.BindInt(1, userId);
  ds.Open();
  const bool found = !ds.IsEmpty();
  const auto row = storage::UserRow::Read(ds);  // an empty row for a new user
  ds.Close();
  ReplaceEscaped("#USER_ID#", id, ctx);
  ReplaceEscaped("#USER_EMAIL#", row.email, ctx);
  ReplaceEscaped("#USER_NAME#", row.name, ctx);
  ReplaceEscaped("#USER_TITLE#", row.title, ctx);
  ReplaceEscaped("#USER_FIRST_NAME#", row.firstName, ctx);
  ReplaceEscaped("#USER_LAST_NAME#", row.lastName, ctx);
  server::ReplacePlaceholder("#USER_DISABLED#", row.disabled ? "CHECKED" : "", ctx);
  // A template without the marker shows no role.
  if (ctx.PageText.Holds("#USER_VIEWER#"))
    server::ReplacePlaceholder("#USER_VIEWER#", found && data.UserIsViewer(userId) ? "CHECKED" : "",
                               ctx);
  ReplaceStamps(row.stamps, ctx);
  server::ReplacePlaceholder("#ACTION#", id == "-1" ? "Add" : "Edit", ctx);
  server::FinishPage(ctx);
}

void SaveUser(server::RequestContext& ctx) {
  ctx.RecordId = ParamToInt(ctx.Request.Param(col::kUserId));
  const bool isNew = ctx.RecordId == -1;
  std::string password;
  if (isNew) {
    password = ctx.Request.Param(col::kUserPassword);
    CheckPasswordLength(password);
  }
  if (RefuseUserForm(ctx)) return;
  const auto now = storage::DateTime::Now();
  auto& data = ctx.Database.Data();
  storage::Transaction tx(data.adc);
  auto& ds = data.adsUSER;
  ds.Close();
  ds.BindInt(1, ctx.RecordId);
  ds.Open();
  bool disabled = ctx.Request.Param(col::kUserDisabled) == "on";
  bool viewer = ctx.Request.Param("USER_VIEWER") == "on";
  bool storedViewer = false;
  std::string storedName;
  if (isNew) {
    ds.Insert();
    ds.SetInt(col::kUserId, data.NextId(4));
    ds.SetDateTime(col::kCreated, now);
    ds.SetText(col::kCreatedBy, ctx.UserName);
    ds.SetText(col::kUserPassword, PasswordHash(password));
  } else if (ds.IsEmpty()) {
    ds.Close();
    throw Error("No user has the identifier " + std::to_string(ctx.RecordId) +
                ". The user was not saved.");
  } else {
    disabled = BoxTicked(ctx, col::kUserDisabled, "user_edit.html",
                         !ds.IsNull(col::kUserDisabled) && ds.AsInt(col::kUserDisabled) == 1);
    storedViewer = data.UserIsViewer(ctx.RecordId);
    // A form without the box (an older template) keeps the stored role.
    viewer = BoxTicked(ctx, "USER_VIEWER", "user_edit.html", storedViewer);
    storedName = ds.AsText(col::kUserName);
    const LastOne last = disabled || viewer ? IsLastOne(data, ctx.RecordId) : LastOne::No;
    if (last == LastOne::EnabledUser && disabled) {
      ds.Close();
      throw Error("This is the only enabled user: disabled, nobody could sign in any more. "
                  "The user was not saved.");
    }
    if (last != LastOne::No) {
      ds.Close();
      throw Error(std::string("This is the only enabled administrator: ") +
                  (disabled ? "disabled" : "made a Viewer") +
                  ", nobody could change anything any more. The user was not saved.");
    }
    ds.Edit();
  }
  // The password is no column here: it is set only for a new user, and
  // neither it nor its digest goes into the audit.
  const ColumnSnapshot before(ds, {col::kUserEmail, col::kUserName, col::kUserTitle,
                                   col::kUserFirstName, col::kUserLastName, col::kUserDisabled});
  // A field the form does not send keeps its stored value.
  for (const char* field :
       {col::kUserEmail, col::kUserName, col::kUserTitle, col::kUserFirstName, col::kUserLastName})
    if (FieldSent(ctx, isNew, field)) ds.SetText(field, ctx.Request.Param(field));
  ds.SetInt(col::kUserDisabled, disabled ? 1 : 0);
  ds.SetDateTime(col::kChanged, now);
  ds.SetText(col::kChangedBy, ctx.UserName);
  std::vector<std::string> changed = before.Changed(ds);
  const std::string name = ds.AsText(col::kUserName);
  const int32_t userId = static_cast<int32_t>(ds.AsInt(col::kUserId));
  const std::string record = "id=" + ds.AsText(col::kUserId) + " name=" + audit::Quote(name);
  ds.Post();
  ds.Close();
  // A new user gets a row only as a Viewer: no row is an Administrator.
  if (viewer != storedViewer) {
    data.SetUserViewer(userId, viewer);
    if (!isNew) changed.push_back("ROLE");
  }
  tx.Commit();
  // A disabled account's sessions end now, not at their next request.
  if (disabled && !isNew) EndSessionsOf(ctx, storedName);
  audit::RecordSaved("user", isNew, record, ctx.UserName, changed);
  SetMessage(ctx, "user-saved", name);
  ctx.Response.Redirect("users.html");
}

void DeleteUser(server::RequestContext& ctx) {
  const int32_t id = ParamToInt(ctx.Request.Param("id"));
  auto& data = ctx.Database.Data();
  storage::Transaction tx(data.adc);
  switch (IsLastOne(data, id)) {
    case LastOne::EnabledUser:
      throw Error("This is the only enabled user: deleted, nobody could sign in any more. "
                  "The user was not deleted.");
    case LastOne::Administrator:
      throw Error("This is the only enabled administrator: deleted, nobody could change "
                  "anything any more. The user was not deleted.");
    case LastOne::No:
      break;
  }
  auto& ds = data.adsUSER;
  ds.Close();
  ds.BindInt(1, id);
  ds.Open();
  const std::string name = ds.IsEmpty() ? std::string() : ds.AsText(col::kUserName);
  ds.Close();
  data.DeleteUser(id);
  tx.Commit();
  if (!name.empty()) EndSessionsOf(ctx, name);
  audit::RecordDeleted("user", "id=" + std::to_string(id), ctx.UserName);
  SetMessage(ctx, "user-deleted");
  ctx.Response.Redirect("users.html");
}

}  // namespace ls::admin
