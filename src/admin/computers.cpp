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
#include "storage/records.h"

namespace ls::admin {
namespace {

// The name that the empty form stands for; it is never stored as a name.
constexpr std::string_view kNewComputer = "-1";

bool IsDisabled(const storage::Dataset& ds) {
  return !ds.IsNull(col::kComputerDisabled) && ds.AsInt(col::kComputerDisabled) == 1;
}

// CREATED_BY stands before CREATED here, unlike the licence list.
constexpr ListColumn kComputerColumns[] = {
    {col::kComputerName, "Computer", col::kComputerName},
    {col::kComputerDisabled, "Disabled", col::kComputerDisabled, true},
    {col::kNumberOfRequests, "Number of Requests", col::kNumberOfRequests},
    {col::kLatestRequestDate, "Latest Request Date", col::kLatestRequestDate},
    {col::kCreatedBy, "Created By", col::kCreatedBy},
    {col::kCreated, "Created", col::kCreated},
};

constexpr RowLink kComputerLinks[] = {
    {"    <a class=\"dropdown-item\" href=\"computer_edit.html?id=", "\">View</a>"},
    {"    <a class=\"dropdown-item\" onclick=\"return checkDelete();\" href=\"computer_delete.html?id=",
     "\">Delete</a>"},
};

// The name goes into a query: percent-encoded first, so "&", "#" or "+" in it
// cannot make the link name another computer; then escaped.
std::string ComputerRowId(const storage::Dataset& ds) {
  return server::HtmlEscape(QueryValueEncode(ds.AsText(col::kComputerName)));
}

}  // namespace

const PagedList& ComputerList() {
  // COMPUTERS_NAME_ORDER; not the request count or date, which every
  // licence request changes.
  static constexpr const char* kIndexedSorts[] = {col::kComputerName};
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
  const auto row = storage::ComputerRow::Read(ds);  // an empty row for a new computer
  ds.Close();
  ReplaceEscaped("#COMPUTER_NAME#", row.name, ctx);
  server::ReplacePlaceholder("#COMPUTER_DISABLED#", row.disabled ? "CHECKED" : "", ctx);
  ReplaceEscaped("#NOTES#", row.notes, ctx);
  ReplaceStamps(row.stamps, ctx);
  server::ReplacePlaceholder("#ACTION#", id == kNewComputer ? "Add" : "Edit", ctx);
  server::FinishPage(ctx);
}

void SaveComputer(server::RequestContext& ctx) {
  const std::string name = ctx.Request.Param(col::kComputerName);
  if (name == kNewComputer) {
    RefuseComputerForm(ctx, "\"-1\" cannot be the name of a computer: it stands for a new one.",
                       col::kComputerName);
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
      BoxTicked(ctx, col::kComputerDisabled, "computer_edit.html", !added && IsDisabled(ds));
  if (added) {
    ds.Insert();
  } else {
    ds.Edit();
  }
  const ColumnSnapshot before(ds, {col::kComputerName, col::kComputerDisabled, col::kNotes});
  ds.SetText(col::kComputerName, name);
  ds.SetInt(col::kComputerDisabled, disabled ? 1 : 0);
  ds.SetDateTime(col::kChanged, now);
  ds.SetText(col::kChangedBy, ctx.UserName);
  // Notes the form does not send stay as stored.
  if (FieldSent(ctx, added, col::kNotes)) ds.SetText(col::kNotes, ctx.Request.Param(col::kNotes));
  if (ds.AsText(col::kCreatedBy).empty()) {
    ds.SetDateTime(col::kCreated, now);
    ds.SetText(col::kCreatedBy, ctx.UserName);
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
