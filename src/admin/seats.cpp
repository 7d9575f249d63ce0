// The seat pages: a licence's seat settings on its form, the seats in use on
// the licence list, the holders of one licence with their release, and the
// denials.
#include "admin/seats.h"

#include <string>

#include "admin/console.h"
#include "admin/handlers.h"
#include "admin/list_data.h"
#include "admin/page_support.h"
#include "base/error.h"
#include "base/int_conv.h"
#include "licensing/seats.h"
#include "server/database_service.h"
#include "server/page_builder.h"
#include "server/render.h"
#include "support/audit.h"
#include "storage/records.h"

namespace ls::admin {
namespace {

// Each entry gives the stored field, the column heading and the field the list sorts by;
// ListDenials uses the same table for the paged list and for the small list.
constexpr ListColumn kDenialColumns[] = {
    {"DENIAL_DATE", "Time", "DENIAL_DATE"},
    {col::kComputerName, "Computer Name", col::kComputerName},
    {col::kOsUser, "OS User Name", col::kOsUser},
    {col::kProductName, "Product Name", col::kProductName},
    {col::kLicenseId, "License", col::kLicenseId},
};

// A whole number of the form, or a refusal naming the field.
std::optional<int64_t> WholeNumber(std::string_view text) {
  // Nine digits at most keep the value under 1,000,000,000, so the accumulation below cannot
  // overflow. There is no sign and no spaces, so "-1" and " 5" are refused, while "007" gives 7.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

// The list is built on the first call, and every later request shares it.
const PagedList& DenialList() {
  static constexpr const char* kIndexedSorts[] = {"DENIAL_DATE"};  // DENIALS_DATE
  static const PagedList list{"denials", &storage::DenialsTable, kDenialColumns, {}, nullptr,
                              col::kLicenseId, true, nullptr, false, kIndexedSorts};
  return list;
}

// The licence's seat row is bound into the shared dataset. It is closed first, because an earlier
// use may have left it open. With no row, the result is stored=false with both texts empty, and a
// NULL column also reads as empty text.
SeatSettings ReadSeatSettings(storage::Store& data, int32_t licenseId) {
  SeatSettings s;
  auto& ds = data.adsLICENSE_SEATS;
  ds.Close();
  ds.BindInt(1, licenseId);
  ds.Open();
  if (!ds.IsEmpty()) {
    s.stored = true;
    s.seats = ds.IsNull("SEATS") ? "" : ds.AsText("SEATS");
    s.leaseDays = ds.IsNull("LEASE_DAYS") ? "" : ds.AsText("LEASE_DAYS");
  }
  ds.Close();
  return s;
}

// The seat count is checked first, so only its problem is reported when both fields are bad. "0"
// seats passes and means no limit, but a lease of "0" days is refused. field is changed only when
// text comes back.
std::string SeatFormProblem(std::string_view seats, std::string_view leaseDays, std::string& field) {
  if (!seats.empty() && !WholeNumber(seats)) {
    field = "SEATS";
    return "'" + std::string(seats) +
           "' is not a whole number of seats (leave it empty or 0 for no limit).";
  }
  if (!leaseDays.empty()) {
    const auto days = WholeNumber(leaseDays);
    if (!days || *days < 1 || *days > kMaxLeaseDays) {
      field = "LEASE_DAYS";
      return "'" + std::string(leaseDays) + "' is not a lease of 1 to " +
             std::to_string(kMaxLeaseDays) + " days (leave it empty for " +
             std::to_string(kDefaultLeaseDays) + ").";
    }
  }
  return {};
}

void SaveSeatSettings(storage::Store& data, int64_t licenseId, std::string_view seats,
                      std::string_view leaseDays) {
  // The dereference relies on SeatFormProblem having accepted the text. "0" and "" both give a
  // count of 0.
  const int64_t count = seats.empty() ? 0 : *WholeNumber(seats);
  auto& ds = data.adsLICENSE_SEATS;
  ds.Close();
  ds.BindInt(1, licenseId);
  ds.Open();
  // For example, seats "0" with an empty lease deletes any row for the licence instead of storing
  // two NULLs.
  if (count == 0 && leaseDays.empty()) {
    // No limit and no lease: the licence needs no row at all.
    ds.Close();
    data.adc.ExecuteInt("delete from LICENSE_SEATS where LICENSE_ID=?", licenseId);
    return;
  }
  if (ds.IsEmpty()) {
    ds.Insert();
    ds.SetInt(col::kLicenseId, licenseId);
  } else {
    ds.Edit();
  }
  // A count of 0 is stored as NULL, so ReadSeatUse's SEATS>0 filter leaves the licence out.
  if (count == 0) {
    ds.SetNull("SEATS");
  } else {
    ds.SetInt("SEATS", count);
  }
  if (leaseDays.empty()) {
    ds.SetNull("LEASE_DAYS");
  } else {
    ds.SetInt("LEASE_DAYS", *WholeNumber(leaseDays));
  }
  ds.Post();
  ds.Close();
}

// Only licences with a positive SEATS value are read. For each one, CountSeatHolders is given the
// start of its current lease window, and its result becomes inUse.
std::unordered_map<int64_t, SeatUse> ReadSeatUse(storage::Store& data) {
  std::unordered_map<int64_t, SeatUse> use;
  storage::Dataset ds(data.adc, storage::LicenseSeatsTable(),
                      "select * from LICENSE_SEATS where SEATS>0");
  ds.Open();
  // The IsEmpty test keeps an empty result from being walked.
  for (ds.First(); !ds.IsEmpty() && !ds.Eof(); ds.Next()) {
    const int64_t id = ds.AsInt(col::kLicenseId);
    SeatUse u;
    u.seats = ds.AsInt("SEATS");
    u.leaseDays = LeaseDaysOf(ds);
    u.inUse = data.CountSeatHolders(id, LeaseStart(u.leaseDays).ToStorage());
    use[id] = u;
  }
  return use;
}

// The map is read once and moved into the lambda, so each list row is a lookup without another
// query.
std::optional<ComputedColumn> SeatsColumn(storage::Store& data) {
  auto use = ReadSeatUse(data);
  // Without any seat count the list is the one it always was.
  if (use.empty()) return std::nullopt;
  return ComputedColumn{"SEATS", "Seats", col::kUsers,
                        [use = std::move(use)](const storage::Dataset& ds) -> std::string {
                          const auto it = use.find(ds.AsInt(col::kLicenseId));
                          // For example, a licence with SEATS 5 and 3 holders shows "3 / 5", and
                          // one without a row shows "no limit".
                          if (it == use.end()) return "no limit";
                          return std::to_string(it->second.inUse) + " / " +
                                 std::to_string(it->second.seats);
                        }};
}

void ListSeatHolders(server::RequestContext& ctx) {
  // A non-numeric id throws here before any page is built.
  ctx.RecordId = ParamToInt(ctx.Request.Param("id"));
  server::LoadTemplate(ctx);
  server::BuildOutsideLock(ctx, [](server::RequestContext& page, storage::Store& data) {
    const SeatSettings settings = ReadSeatSettings(data, page.RecordId);
    // std::stoi reads the stored lease text, and an empty text means the default lease.
    const int leaseDays =
        settings.leaseDays.empty() ? kDefaultLeaseDays : std::stoi(settings.leaseDays);
    const storage::DateTime leaseStart = LeaseStart(leaseDays);
    const std::string id = std::to_string(page.RecordId);
    std::string& html = page.TableHtml;
    html = page.TableStart;
    html += server::HeaderCell(col::kComputerName, "Computer Name");
    html += server::HeaderCell(col::kOsUser, "OS User Name");
    html += server::HeaderCell("FIRST_DATE", "First Hand-out");
    html += server::HeaderCell("LAST_DATE", "Latest Hand-out");
    html += server::HeaderCell("LEASE_END", "Lease Ends");
    html += server::kToolbarHeaderCell;
    html += "</tr></thead><tbody>";
    auto& ds = data.adsSEAT_HOLDERS;
    ds.Close();
    ds.BindInt(1, page.RecordId);
    ds.Open();
    for (ds.First(); !ds.IsEmpty() && !ds.Eof(); ds.Next()) {
      const auto last = ds.AsDateTime("LAST_DATE");
      // For example, with a 30-day lease, a computer whose latest hand-out was 40 days ago is not
      // listed, and neither is one with no LAST_DATE.
      if (!last || *last < leaseStart) continue;  // the lease ended: no seat
      const std::string name = ds.AsText(col::kComputerName);
      html += "<tr>";
      html += server::DataCell(name);
      html += server::DataCell(ds.AsText(col::kOsUser));
      html += server::DataCell(ds.AsText("FIRST_DATE"));
      html += server::DataCell(ds.AsText("LAST_DATE"));
      html += server::DataCell(LeaseEnd(*last, leaseDays).ToText());
      // The computer name is HTML-escaped for both the hidden field and the button text, while id
      // is decimal text from std::to_string.
      html += "<td><form method=\"POST\" action=\"seat_release.html\" class=\"m-0\">"
              "<input type=\"hidden\" name=\"id\" value=\"" + id + "\">"
              "<input type=\"hidden\" name=\"COMPUTER_NAME\" value=\"" +
              server::HtmlEscape(name) +
              "\"><button type=\"submit\" class=\"btn btn-sm btn-outline-danger\" "
              "onclick=\"return checkRelease();\">Release<span class=\"sr-only\"> the seat of " +
              server::HtmlEscape(name) + "</span></button></form></td>";
      html += "</tr>";
    }
    ds.Close();
    html += "</tbody></table>";
    server::ReplacePlaceholder("#table#", html, page);
    server::ReplacePlaceholder(
        "#SEATS_SUMMARY#",
        settings.seats.empty() || settings.seats == "0"
            ? std::string("This license has no seat limit.")
            : settings.seats + " seats; a seat is held for " + std::to_string(leaseDays) +
                  " days after the computer&#39;s latest hand-out.",
        page);
    NameUsageLicense(page, data);
    server::FinishPage(page);
  });
}

void ReleaseSeat(server::RequestContext& ctx) {
  // A GET request throws, so following a link cannot release a seat.
  if (ctx.Request.method != "POST") throw Error("A seat is released with a POST request.");
  const int32_t id = ParamToInt(ctx.Request.Param("id"));
  const std::string computer = ctx.Request.Param(col::kComputerName);
  auto& data = ctx.Database.Data();
  // The release runs in a transaction, and the audit record and the message follow only after the
  // commit. If ReleaseSeat throws, nothing is committed.
  storage::Transaction tx(data.adc);
  const bool released = data.ReleaseSeat(id, computer);
  tx.Commit();
  if (released)
    audit::RecordDeleted("seat", "licence=" + std::to_string(id) + " computer=" +
                                     audit::Quote(computer),
                         ctx.UserName);
  // When the computer held no seat, a different message is shown, and the redirect still returns
  // to the same licence's holders page.
  SetMessage(ctx, released ? "seat-released" : "seat-not-held", computer);
  ctx.Response.Redirect("license_seats.html?id=" + std::to_string(id));
}

void ListDenials(server::RequestContext& ctx) {
  const std::string idText = ctx.Request.Param("id");
  // A missing id becomes -1, which means denials for every licence; other ids go through
  // ParamToInt, so "0x10" means licence 16.
  ctx.RecordId = idText.empty() ? -1 : ParamToInt(idText);
  server::LoadTemplate(ctx);
  server::BuildOutsideLock(ctx, [](server::RequestContext& page, storage::Store& data) {
    const bool one = page.RecordId != -1;
    // When the paged renderer declines, the whole list is read and rendered at once.
    if (!RenderPagedTableIfBig(page, data, DenialList(),
                               one ? std::optional<int64_t>(page.RecordId) : std::nullopt)) {
      // The :id parameter is bound by its position, 1.
      storage::Dataset ds(data.adc, storage::DenialsTable(),
                          one ? "select * from DENIALS where LICENSE_ID=:id"
                              : "select * from DENIALS");
      if (one) ds.BindInt(1, page.RecordId);
      ds.Open();
      RenderListTable(page, ds, kDenialColumns);
      ds.Close();
    }
    server::ReplacePlaceholder(
        "#DENIALS_OF#",
        one ? "Requests for license " + std::to_string(page.RecordId) +
                  " that found every seat taken."
            : std::string("Requests that found every seat of their product&#39;s licenses taken."),
        page);
    server::FinishPage(page);
  });
}

storage::DateTime LeaseEnd(const storage::DateTime& lastHandOut, int leaseDays) {
  // The moment lastHandOut plus the lease: NowPlus counts from now, so the
  // difference is added to now.
  const storage::DateTime now = storage::DateTime::Now();
  // Each date becomes seconds counted from one fixed day, so the difference between two dates is
  // exact across months and leap years.
  const auto seconds = [](const storage::DateTime& d) {
    // Days from a fixed epoch (civil calendar) and the time of day.
    int y = d.year, m = d.month;
    // Years are counted from March, so January and February belong to the previous year and a leap
    // day falls at the year's end.
    y -= m <= 2;
    // This rounds down for negative years, so each 400-year era starts at a multiple of 400.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    // Day of the year counted from March 1. For example, March 1 gives (153*0+2)/5+0 = 0, and
    // February 1 gives (153*11+2)/5 = 337.
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d.day - 1;
    // The leap days of the era so far are added: one every fourth year, less one every hundredth
    // year.
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Each 400-year era has 146097 days.
    const int64_t days = int64_t{era} * 146097 + doe;
    return days * 86400 + d.hour * 3600 + d.minute * 60 + d.second;
  };
  // For example, with a hand-out 10 days ago and a 30-day lease, this is NowPlus of 20 days in
  // seconds.
  return storage::DateTime::NowPlus(seconds(lastHandOut) + int64_t{leaseDays} * 86400 -
                                    seconds(now));
}

}  // namespace ls::admin
