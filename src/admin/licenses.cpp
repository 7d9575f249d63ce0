// The licence list, form, save, delete and the hand-outs of one licence.
#include <string>

#include "admin/console.h"
#include "admin/console_state.h"
#include "admin/handlers.h"
#include "admin/list_data.h"
#include "admin/page_support.h"
#include "admin/seats.h"
#include "licensing/codec.h"
#include "server/database_service.h"
#include "server/page_builder.h"
#include "server/render.h"
#include "storage/database.h"
#include "support/audit.h"
#include "base/error.h"
#include "base/int_conv.h"
#include "storage/records.h"

namespace ls::admin {
namespace {

constexpr ListColumn kLicenseColumns[] = {
    {col::kLicenseId, "ID", col::kLicenseId},
    {col::kProductName, "Product Name", col::kProductName},
    {col::kLicenseType, "License Type", col::kLicenseType},
    {col::kRegistrationName, "Registration Name", col::kRegistrationName},
    {col::kValidFrom, "Valid From", col::kValidFrom},
    {col::kValidTo, "Valid To", col::kValidTo},
    {col::kUsers, "Users", col::kUsers},
    {col::kCreated, "Created", col::kCreated},
    {col::kCreatedBy, "Created By", col::kCreatedBy},
};

constexpr RowLink kLicenseLinks[] = {
    {"    <a class=\"dropdown-item\" href=\"license_edit.html?id=", "\">View</a>"},
    {"    <a class=\"dropdown-item\" href=\"license_usage.html?id=", "\">View License Users</a>"},
    {"    <a class=\"dropdown-item\" onclick=\"return checkDelete();\" href=\"license_delete.html?id=",
     "\">Delete</a>"},
};

std::string LicenseRowId(const storage::Dataset& ds) { return EscapedText(ds, col::kLicenseId); }

constexpr ListColumn kUsageColumns[] = {
    {col::kHandOutId, "ID", col::kHandOutId},
    {col::kRequestDate, "Request Date", col::kRequestDate},
    {col::kComputerName, "Computer Name", col::kComputerName},
    {col::kOsUser, "OS User Name", col::kOsUser},
};

// A date field of the form: empty text gives nullopt, text that is no date
// refuses the whole save.
std::optional<storage::DateTime> FormDate(const server::RequestContext& ctx, const char* param,
                                          const char* caption) {
  const std::string text = ctx.Request.Param(param);
  if (text.empty()) return std::nullopt;
  auto value = storage::DateTime::Parse(text);
  if (!value) {
    throw Error("'" + text + "' is not a valid date and time for " + caption +
                ". The licence was not saved.");
  }
  return value;
}

// The value to store for a licence key or control text of the form. A stored
// value that does not decode (saved before such values were refused) showed
// as an empty field; saving the form unchanged keeps it instead of writing
// the empty text over it.
std::string FormValueToStore(const storage::Dataset& ds, const char* column,
                             const std::string& typed, const std::string& encoded) {
  if (!typed.empty() || ds.IsEmpty()) return encoded;
  const std::string stored = ds.AsText(column);
  if (!stored.empty() && CodecDecode(stored).empty() && stored != encoded) return stored;
  return encoded;
}

}  // namespace

const PagedList& LicenseList() {
  static const PagedList list{"licenses", &storage::LicensesTable, kLicenseColumns, kLicenseLinks,
                              LicenseRowId, nullptr, false, SeatsColumn};
  return list;
}

// LICENSE_ALLOCATION (LICENSE_ID, REQUEST_DATE); not by computer or user.
constexpr const char* kUsageIndexedSorts[] = {col::kRequestDate};

const PagedList& LicenseUsageList() {
  static const PagedList list{"license_usage", &storage::LicenseAllocationTable, kUsageColumns,
                              {}, nullptr, col::kLicenseId, false, nullptr, true,
                              kUsageIndexedSorts};
  return list;
}

void ListLicenses(server::RequestContext& ctx) {
  server::LoadTemplate(ctx);
  server::BuildOutsideLock(ctx, [](server::RequestContext& page, storage::Store& data) {
    auto& ds = data.adsLICENSES;
    ds.Close();
    ds.Open();
    if (!RenderPagedTableIfBig(page, data, LicenseList(), std::nullopt)) {
      const auto seats = SeatsColumn(data);
      RenderListTable(page, ds, kLicenseColumns, kLicenseLinks, LicenseRowId,
                      seats ? &*seats : nullptr);
    }
    // The status marks from the same rows as the table.
    FillLicenseStatus(page, ds);
    ds.Close();
    server::FinishPage(page);
  });
}

void EditLicense(server::RequestContext& ctx) {
  server::LoadTemplate(ctx);
  ctx.RecordId = ParamToInt(ctx.Request.Param("id"));
  auto& ds = ctx.Database.Data().adsLICENSE;
  ds.Close();
  ds.BindInt(1, ctx.RecordId);
  ds.Open();
  const auto row = storage::LicenceRow::Read(ds);  // an empty row for a new licence
  ds.Close();
  // Every value is escaped before it goes in. A value is never searched for
  // markers again, so a stored text shows (and saves back) as it is.
  server::ReplacePlaceholder("#LICENSE_ID#", std::to_string(ctx.RecordId), ctx);
  ReplaceEscaped("#PRODUCT_NAME#", row.product, ctx);
  ReplaceEscaped("#LICENSE_TYPE#", row.type, ctx);
  ReplaceEscaped("#REGISTRATION_NAME#", row.registration, ctx);
  ReplaceEscaped("#LICENSE_KEY#", CodecDecode(row.key), ctx);
  ReplaceEscaped("#CONTROL#", CodecDecode(row.control), ctx);
  ReplaceEscaped("#VALID_FROM#", row.validFrom.text, ctx);
  ReplaceEscaped("#VALID_TO#", row.validTo.text, ctx);
  // The same two dates in the form a date input holds.
  server::ReplacePlaceholder("#VALID_FROM_INPUT#", DateTimeInputValue(row.validFrom.value), ctx);
  server::ReplacePlaceholder("#VALID_TO_INPUT#", DateTimeInputValue(row.validTo.value), ctx);
  ReplaceEscaped("#NOTES#", row.notes, ctx);
  ReplaceStamps(row.stamps, ctx);
  server::ReplacePlaceholder("#ACTION#", ctx.RecordId == -1 ? "Add" : "Edit", ctx);
  const SeatSettings seats = ReadSeatSettings(ctx.Database.Data(), ctx.RecordId);
  ReplaceEscaped("#SEATS#", seats.seats, ctx);
  ReplaceEscaped("#LEASE_DAYS#", seats.leaseDays, ctx);
  server::FinishPage(ctx);
}

void SaveLicense(server::RequestContext& ctx, ConsoleState& console) {
  ctx.RecordId = ParamToInt(ctx.Request.Param(col::kLicenseId));
  // Everything the request must get right is checked before anything is
  // written; a mistake shows the form again.
  LicenseTexts encoded;
  if (RefuseLicenseForm(ctx, encoded)) return;
  const bool isNew = ctx.RecordId == -1;
  // A field the form does not send keeps its stored value.
  const auto sent = [&](const char* param) { return FieldSent(ctx, isNew, param); };
  const auto now = storage::DateTime::Now();
  const auto validFrom = FormDate(ctx, col::kValidFrom, "Valid From").value_or(now);
  const auto validTo = FormDate(ctx, col::kValidTo, "Valid To");
  if (sent(col::kValidTo) && !validTo)
    throw Error("Valid To is required. The licence was not saved.");

  auto& data = ctx.Database.Data();
  storage::Transaction tx(data.adc);
  auto& ds = data.adsLICENSE;
  ds.Close();
  ds.BindInt(1, ctx.RecordId);
  ds.Open();
  if (isNew) {
    ds.Insert();
    ds.SetInt(col::kLicenseId, data.NextId(4));
    ds.SetDateTime(col::kCreated, now);
    ds.SetText(col::kCreatedBy, ctx.UserName);
  } else if (ds.IsEmpty()) {
    ds.Close();
    throw Error("No licence has the identifier " + std::to_string(ctx.RecordId) +
                ". The licence was not saved.");
  } else {
    ds.Edit();
  }
  // Edit leaves the row's values in place: this is the stored record.
  const ColumnSnapshot before(
      ds, {col::kProductName, col::kLicenseType, col::kRegistrationName, col::kLicenseKey,
           col::kControl, col::kValidFrom, col::kValidTo, col::kNotes});
  const auto& req = ctx.Request;
  if (sent(col::kProductName)) ds.SetText(col::kProductName, req.Param(col::kProductName));
  if (sent(col::kRegistrationName))
    ds.SetText(col::kRegistrationName, req.Param(col::kRegistrationName));
  if (sent(col::kLicenseKey))
    ds.SetText(col::kLicenseKey,
               FormValueToStore(ds, col::kLicenseKey, req.Param(col::kLicenseKey), encoded.key));
  if (sent(col::kControl))
    ds.SetText(col::kControl,
               FormValueToStore(ds, col::kControl, req.Param(col::kControl), encoded.control));
  if (sent(col::kNotes)) ds.SetText(col::kNotes, req.Param(col::kNotes));
  ds.SetDateTime(col::kChanged, now);
  ds.SetText(col::kChangedBy, ctx.UserName);
  if (sent(col::kLicenseType)) ds.SetText(col::kLicenseType, req.Param(col::kLicenseType));
  if (sent(col::kValidFrom)) ds.SetDateTime(col::kValidFrom, validFrom);
  if (sent(col::kValidTo)) ds.SetDateTime(col::kValidTo, *validTo);
  const std::vector<std::string> changed = before.Changed(ds);
  const std::string product = ds.AsText(col::kProductName);
  const std::string record =
      "id=" + ds.AsText(col::kLicenseId) + " product=" + audit::Quote(product);
  ds.Post();
  const int64_t savedId = ds.AsInt(col::kLicenseId);
  ds.Close();
  // A form without the seat fields (an older template) keeps the settings.
  if (req.HasParam("SEATS") || req.HasParam("LEASE_DAYS")) {
    const SeatSettings stored = ReadSeatSettings(data, static_cast<int32_t>(savedId));
    SaveSeatSettings(data, savedId, req.HasParam("SEATS") ? req.Param("SEATS") : stored.seats,
                     req.HasParam("LEASE_DAYS") ? req.Param("LEASE_DAYS") : stored.leaseDays);
  }
  tx.Commit();
  // The endpoint checks a cached reply against the row anyway; dropping it
  // here frees what can no longer be used.
  if (console.DropLicenceReply) console.DropLicenceReply(savedId);
  audit::RecordSaved("licence", isNew, record, ctx.UserName, changed);
  SetMessage(ctx, "license-saved", product);
  ctx.Response.Redirect("licenses.html");
}

void DeleteLicense(server::RequestContext& ctx, ConsoleState& console) {
  const int32_t id = ParamToInt(ctx.Request.Param("id"));
  auto& data = ctx.Database.Data();
  storage::Transaction tx(data.adc);
  data.DeleteLicense(id);
  tx.Commit();
  if (console.DropLicenceReply) console.DropLicenceReply(id);
  audit::RecordDeleted("licence", "id=" + std::to_string(id), ctx.UserName);
  SetMessage(ctx, "license-deleted");
  ctx.Response.Redirect("licenses.html");
}

void ListLicenseUsage(server::RequestContext& ctx) {
  ctx.RecordId = ParamToInt(ctx.Request.Param("id"));
  server::LoadTemplate(ctx);
  server::BuildOutsideLock(ctx, [](server::RequestContext& page, storage::Store& data) {
    // A licence of a million hand-outs is never read whole here.
    if (!RenderPagedTableIfBig(page, data, LicenseUsageList(), page.RecordId)) {
      auto& ds = data.adsLICENSE_ALLOCATION;
      ds.Close();
      ds.BindInt(1, page.RecordId);
      ds.Open();
      RenderListTable(page, ds, kUsageColumns);
      ds.Close();
    }
    NameUsageLicense(page, data);
    server::FinishPage(page);
  });
}

}  // namespace ls::admin
