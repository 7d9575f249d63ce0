// The user list, form, save and delete.
#include <string>

#include "admin/console.h"
#include "admin/handlers.h"
#include "admin/list_data.h"
#include "admin/page_support.h"
#include "server/database_service.h"
#include "server/page_builder.h"
#include "server/render.h"
#include "storage/database.h"
#include "support/audit.h"
#include "base/error.h"
#include "base/int_conv.h"

namespace ls::admin {
namespace {

constexpr ListColumn kUserColumns[] = {
    {"ID", "ID", "USER_ID"},
    {"USER_NAME", "User Name", "USER_NAME"},
    {"USER_EMAIL", "EMail", "USER_EMAIL"},
    {"USER_FIRST_NAME", "First Name", "USER_FIRST_NAME"},
    {"USER_LAST_NAME", "Last Name", "USER_LAST_NAME"},
    {"LAST_LOGGED_IN", "Last Logged In", "LAST_LOGGED_IN"},
    {"CREATED", "Created", "CREATED"},
    {"CREATED_BY", "Created By", "CREATED_BY"},
    {"CHANGED", "Changed", "CHANGED"},
    {"CHANGED_BY", "Changed By", "CHANGED_BY"},
};

constexpr RowLink kUserLinks[] = {
    {"    <a class=\"dropdown-item\" href=\"user_edit.html?id=", "\">View</a>"},
    {"    <a class=\"dropdown-item\" href=\"changepassword.html?id=", "\">Change Password</a>"},
    {"    <a class=\"dropdown-item\" onclick=\"return checkDelete();\" href=\"user_delete.html?id=",
     "\">Delete</a>"},
};

std::string UserRowId(const storage::Dataset& ds) { return EscapedText(ds, "USER_ID"); }

// True when the user is enabled and no other user is: disabling or deleting
// that user would leave nobody who can sign in to undo it.
bool IsLastEnabledUser(storage::Store& data, int32_t userId) {
  storage::Dataset enabled(data.adc, storage::UsersTable(),
                           "select * from USERS where USER_DISABLED=0");
  enabled.Open();
  bool found = false, others = false;
  for (enabled.First(); !enabled.Eof(); enabled.Next())
    (enabled.AsInt("USER_ID") == userId ? found : others) = true;
  enabled.Close();
  return found && !others;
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
  auto& ds = ctx.Database.Data().adsUSER;
  ds.Close();
  ds.BindInt(1, userId);
  ds.Open();
  ReplaceEscaped("#USER_ID#", id, ctx);
  server::ReplacePlaceholder("#USER_EMAIL#", EscapedText(ds, "USER_EMAIL"), ctx);
  server::ReplacePlaceholder("#USER_NAME#", EscapedText(ds, "USER_NAME"), ctx);
  server::ReplacePlaceholder("#USER_TITLE#", EscapedText(ds, "USER_TITLE"), ctx);
  server::ReplacePlaceholder("#USER_FIRST_NAME#", EscapedText(ds, "USER_FIRST_NAME"), ctx);
  server::ReplacePlaceholder("#USER_LAST_NAME#", EscapedText(ds, "USER_LAST_NAME"), ctx);
  server::ReplacePlaceholder(
      "#USER_DISABLED#",
      !ds.IsNull("USER_DISABLED") && ds.AsInt("USER_DISABLED") == 1 ? "CHECKED" : "", ctx);
  server::ReplacePlaceholder("#CREATED#", EscapedText(ds, "CREATED"), ctx);
  server::ReplacePlaceholder("#CREATED_BY#", EscapedText(ds, "CREATED_BY"), ctx);
  server::ReplacePlaceholder("#CHANGED#", EscapedText(ds, "CHANGED"), ctx);
  server::ReplacePlaceholder("#CHANGED_BY#", EscapedText(ds, "CHANGED_BY"), ctx);
  server::ReplacePlaceholder("#ACTION#", id == "-1" ? "Add" : "Edit", ctx);
  ds.Close();
  server::FinishPage(ctx);
}

void SaveUser(server::RequestContext& ctx) {
  ctx.RecordId = ParamToInt(ctx.Request.Param("USER_ID"));
  const bool isNew = ctx.RecordId == -1;
  std::string password;
  if (isNew) {
    password = ctx.Request.Param("USER_PASSWORD");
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
  bool disabled = ctx.Request.Param("USER_DISABLED") == "on";
  if (isNew) {
    ds.Insert();
    ds.SetInt("USER_ID", data.NextId(4));
    ds.SetDateTime("CREATED", now);
    ds.SetText("CREATED_BY", ctx.UserName);
    ds.SetText("USER_PASSWORD", PasswordHash(password));
  } else if (ds.IsEmpty()) {
    ds.Close();
    throw Error("No user has the identifier " + std::to_string(ctx.RecordId) +
                ". The user was not saved.");
  } else {
    disabled = BoxTicked(ctx, "USER_DISABLED", "user_edit.html",
                         !ds.IsNull("USER_DISABLED") && ds.AsInt("USER_DISABLED") == 1);
    if (disabled && IsLastEnabledUser(data, ctx.RecordId)) {
      ds.Close();
      throw Error("This is the only enabled user: disabled, nobody could sign in any more. "
                  "The user was not saved.");
    }
    ds.Edit();
  }
  // The password is no column here: it is set only for a new user, and
  // neither it nor its digest goes into the audit.
  const ColumnSnapshot before(ds, {"USER_EMAIL", "USER_NAME", "USER_TITLE", "USER_FIRST_NAME",
                                   "USER_LAST_NAME", "USER_DISABLED"});
  // A field the form does not send keeps its stored value.
  for (const char* field : {"USER_EMAIL", "USER_NAME", "USER_TITLE", "USER_FIRST_NAME", "USER_LAST_NAME"})
    if (FieldSent(ctx, isNew, field)) ds.SetText(field, ctx.Request.Param(field));
  ds.SetInt("USER_DISABLED", disabled ? 1 : 0);
  ds.SetDateTime("CHANGED", now);
  ds.SetText("CHANGED_BY", ctx.UserName);
  const std::vector<std::string> changed = before.Changed(ds);
  const std::string name = ds.AsText("USER_NAME");
  const std::string record = "id=" + ds.AsText("USER_ID") + " name=" + audit::Quote(name);
  ds.Post();
  ds.Close();
  tx.Commit();
  audit::RecordSaved("user", isNew, record, ctx.UserName, changed);
  SetMessage(ctx, "user-saved", name);
  ctx.Response.Redirect("users.html");
}

void DeleteUser(server::RequestContext& ctx) {
  const int32_t id = ParamToInt(ctx.Request.Param("id"));
  auto& data = ctx.Database.Data();
  storage::Transaction tx(data.adc);
  if (IsLastEnabledUser(data, id)) {
    throw Error("This is the only enabled user: deleted, nobody could sign in any more. "
                "The user was not deleted.");
  }
  data.DeleteUser(id);
  tx.Commit();
  audit::RecordDeleted("user", "id=" + std::to_string(id), ctx.UserName);
  SetMessage(ctx, "user-deleted");
  ctx.Response.Redirect("users.html");
}

}  // namespace ls::admin
