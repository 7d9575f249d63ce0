// The computer list, form, save and delete. A computer is named by its
// COMPUTER_NAME; the "id" parameter of these pages carries that name.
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

namespace ls::admin {
namespace {

// The name that the empty form stands for; it is never stored as a name.
constexpr std::string_view kNewComputer = "-1";

bool IsDisabled(const storage::Dataset& ds) {
  return !ds.IsNull("COMPUTER_DISABLED") && ds.AsInt("COMPUTER_DISABLED") == 1;
}

// CREATED_BY stands before CREATED here, unlike the licence list.
constexpr ListColumn kComputerColumns[] = {
    {"COMPUTER_NAME", "Computer", "COMPUTER_NAME"},
    {"COMPUTER_DISABLED", "Disabled", "COMPUTER_DISABLED", true},
    {"NUMBER_OF_REQUESTS", "Number of Requests", "NUMBER_OF_REQUESTS"},
    {"LATEST_REQUEST_DATE", "Latest Request Date", "LATEST_REQUEST_DATE"},
    {"CREATED_BY", "Created By", "CREATED_BY"},
    {"CREATED", "Created", "CREATED"},
};

constexpr RowLink kComputerLinks[] = {
    {"    <a class=\"dropdown-item\" href=\"computer_edit.html?id=", "\">View</a>"},
    {"    <a class=\"dropdown-item\" onclick=\"return checkDelete();\" href=\"computer_delete.html?id=",
     "\">Delete</a>"},
};

// The name goes into a query: percent-encoded first, so "&", "#" or "+" in it
// cannot make the link name another computer; then escaped.
std::string ComputerRowId(const storage::Dataset& ds) {
  return server::HtmlEscape(QueryValueEncode(ds.AsText("COMPUTER_NAME")));
}

}  // namespace

const PagedList& ComputerList() {
  // COMPUTERS_NAME_ORDER; not the request count or date, which every
  // licence request changes.
  static constexpr const char* kIndexedSorts[] = {"COMPUTER_NAME"};
  static const PagedList list{"computers", &storage::ComputersTable, kComputerColumns,
                              kComputerLinks, ComputerRowId, nullptr, false, nullptr, false,
                              kIndexedSorts};
  return list;
}

void ListComputers(server::RequestContext& ctx) {
  server::LoadTemplate(ctx);
  server::BuildOutsideLock(ctx, [](server::RequestContext& page, storage::Store& data) {
    if (!RenderPagedTableIfBig(page, data, ComputerList(), std::nullopt)) {
      auto& ds = data.adsCOMPUTERS;
      ds.Close();
      ds.Open();
      RenderListTable(page, ds, kComputerColumns, kComputerLinks, ComputerRowId);
      ds.Close();
    }
    server::FinishPage(page);
  });
}

void EditComputer(server::RequestContext& ctx) {
  server::LoadTemplate(ctx);
  const std::string id = ctx.Request.Param("id");
  auto& ds = ctx.Database.Data().adsCOMPUTER;
  ds.Close();
  ds.BindText(1, id);
  ds.Open();
  server::ReplacePlaceholder("#COMPUTER_NAME#", EscapedText(ds, "COMPUTER_NAME"), ctx);
  server::ReplacePlaceholder("#COMPUTER_DISABLED#", IsDisabled(ds) ? "CHECKED" : "", ctx);
  server::ReplacePlaceholder("#NOTES#", EscapedText(ds, "NOTES"), ctx);
  server::ReplacePlaceholder("#CREATED#", EscapedText(ds, "CREATED"), ctx);
  server::ReplacePlaceholder("#CREATED_BY#", EscapedText(ds, "CREATED_BY"), ctx);
  server::ReplacePlaceholder("#CHANGED#", EscapedText(ds, "CHANGED"), ctx);
  server::ReplacePlaceholder("#CHANGED_BY#", EscapedText(ds, "CHANGED_BY"), ctx);
  server::ReplacePlaceholder("#ACTION#", id == kNewComputer ? "Add" : "Edit", ctx);
  ds.Close();
  server::FinishPage(ctx);
}

void SaveComputer(server::RequestContext& ctx) {
  const std::string name = ctx.Request.Param("COMPUTER_NAME");
  if (name == kNewComputer) {
    RefuseComputerForm(ctx, "\"-1\" cannot be the name of a computer: it stands for a new one.",
                       "COMPUTER_NAME");
    return;
  }
  const auto now = storage::DateTime::Now();
  auto& data = ctx.Database.Data();
  storage::Transaction tx(data.adc);
  auto& ds = data.adsCOMPUTER;
  ds.Close();
  ds.BindText(1, name);
  ds.Open();
  const bool added = ds.IsEmpty();
  const bool disabled =
      BoxTicked(ctx, "COMPUTER_DISABLED", "computer_edit.html", !added && IsDisabled(ds));
  if (added) {
    ds.Insert();
  } else {
    ds.Edit();
  }
  const ColumnSnapshot before(ds, {"COMPUTER_NAME", "COMPUTER_DISABLED", "NOTES"});
  ds.SetText("COMPUTER_NAME", name);
  ds.SetInt("COMPUTER_DISABLED", disabled ? 1 : 0);
  ds.SetDateTime("CHANGED", now);
  ds.SetText("CHANGED_BY", ctx.UserName);
  // Notes the form does not send stay as stored.
  if (FieldSent(ctx, added, "NOTES")) ds.SetText("NOTES", ctx.Request.Param("NOTES"));
  if (ds.AsText("CREATED_BY").empty()) {
    ds.SetDateTime("CREATED", now);
    ds.SetText("CREATED_BY", ctx.UserName);
  }
  const std::vector<std::string> changed = before.Changed(ds);
  ds.Post();
  ds.Close();
  tx.Commit();
  audit::RecordSaved("computer", added, "name=" + audit::Quote(name), ctx.UserName, changed);
  SetMessage(ctx, "computer-saved", name);
  ctx.Response.Redirect("computers.html");
}

void DeleteComputer(server::RequestContext& ctx) {
  auto& data = ctx.Database.Data();
  storage::Transaction tx(data.adc);
  const std::string name = ctx.Request.Param("id");
  data.DeleteComputer(name);
  tx.Commit();
  audit::RecordDeleted("computer", "name=" + audit::Quote(name), ctx.UserName);
  SetMessage(ctx, "computer-deleted");
  ctx.Response.Redirect("computers.html");
}

}  // namespace ls::admin
