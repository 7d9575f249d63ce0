// The usage reports: the page, whose script draws what the JSON gives, and
// the JSON itself. Every figure is counted by the database (see
// storage/usage_report.h); days, weeks and months that have ended are
// counted once and kept in USAGE_SUMMARY, today's figures are counted live.
// Days are the server's local days, as the stored times and the start
// page's "today" are.
#include "admin/reports.h"

#include <algorithm>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "server/database_service.h"
#include "server/page_builder.h"
#include "server/render.h"
#include "storage/usage_report.h"
#include "storage/records.h"

namespace ls::admin {
namespace {

using storage::DateTime;

// A period still this close to its end may get a hand-out recorded late (a
// group committed just after midnight): it is counted live, not kept.
constexpr int64_t kSettleSeconds = 10 * 60;

std::string DayText(const DateTime& d) { return d.ToStorage().substr(0, 10); }

DateTime Midnight(DateTime d) {
  d.hour = d.minute = d.second = d.millisecond = 0;
  return d;
}

// The YYYY-MM-DD of a date parameter, or nullopt.
std::optional<DateTime> ParseDay(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i)
    if (i != 4 && i != 7 && (text[i] < '0' || text[i] > '9')) return std::nullopt;
  auto d = DateTime::Parse(text);
  // Up to 9998: the day after the period must still be a four-digit year,
  // or it would sort before every stored time.
  if (!d || !d->IsMidnight() || d->year < 1900 || d->year > 9998) return std::nullopt;
  // Parse may read 2026-02-30 as a day of March: only the same day counts.
  if (DayText(*d) != text) return std::nullopt;
  return d;
}

void JsonError(server::HttpResponse& response, const std::string& message) {
  response.status = 400;
  response.contentType = "application/json";
  response.charset = "UTF-8";
  response.SetContentText("{\"error\":" + JsonString(message) + "}\n");
}

int64_t Weekday(int64_t dayNumber) {  // Monday 0 .. Sunday 6; 1970-01-01 was a Thursday
  return ((dayNumber % 7) + 7 + 3) % 7;
}

DateTime AddMonths(const DateTime& d, int months) {
  DateTime r = d;
  const int index = d.year * 12 + (d.month - 1) + months;
  r.year = index / 12;
  r.month = index % 12 + 1;
  r.day = 1;
  return r;
}

struct PeriodFigures {
  storage::UsageFigures usage;
  int64_t peakComputers = 0, denials = 0;
  std::string peakDay;
};

std::string FiguresJson(const storage::UsageFigures& u) {
  return "\"handOuts\":" + std::to_string(u.handOuts) + ",\"computers\":" +
         std::to_string(u.computers) + ",\"users\":" + std::to_string(u.users);
}

std::string RankingJson(const storage::Ranking& r) {
  std::string json = "[";
  for (const auto& item : r.top) {
    if (json.size() > 1) json += ',';
    json += "{\"name\":" + JsonString(item.name) + ",\"handOuts\":" + std::to_string(item.handOuts) +
            "}";
  }
  return json + "]";
}

// Keeps what was counted for complete periods. Through a connection of its
// own: the report is read through a read-only one. Kept figures only save
// time, so a database that takes no write (read-only, locked) is no failure.
void Keep(const storage::Location& location, const std::string& step,
          const storage::UsageScope& scope,
          const std::vector<std::pair<DateTime, storage::UsageFigures>>& periods) {
  if (periods.empty()) return;
  try {
    storage::Connection writer;
    writer.Open(location);
    storage::KeepUsageSummary(writer, step, scope, periods);
  } catch (const std::exception&) {
    // Counted again next time.
  }
}

// The figures per day of [first, end), from what was kept and, for the
// rest, counted now; complete days counted now are kept.
std::map<int64_t, storage::UsageFigures> DayFigures(storage::Connection& db,
                                                    const storage::Location& location,
                                                    const storage::UsageScope& scope,
                                                    int64_t first, int64_t end,
                                                    const DateTime& settled) {
  const auto kept = storage::ReadUsageSummary(db, "day", scope, DayFromNumber(first),
                                              DayFromNumber(end));
  std::map<int64_t, storage::UsageFigures> days;
  std::optional<int64_t> missingFrom, missingTo, liveFrom;
  for (int64_t d = first; d < end; ++d) {
    const DateTime start = DayFromNumber(d);
    if (DayFromNumber(d + 1) > settled) {
      liveFrom = liveFrom.value_or(d);
      continue;
    }
    const auto it = kept.find(start.ToStorage());
    if (it != kept.end()) {
      days[d] = it->second;
    } else {
      if (!missingFrom) missingFrom = d;
      missingTo = d + 1;
    }
  }
  const auto count = [&](int64_t from, int64_t to) {
    const auto counted = storage::CountUsageByDay(db, DayFromNumber(from), DayFromNumber(to), scope);
    std::vector<std::pair<DateTime, storage::UsageFigures>> fresh;
    for (int64_t d = from; d < to; ++d) {
      const DateTime start = DayFromNumber(d);
      const auto it = counted.find(DayText(start));
      const storage::UsageFigures f = it == counted.end() ? storage::UsageFigures{} : it->second;
      if (days.count(d) == 0) {
        days[d] = f;
        if (DayFromNumber(d + 1) <= settled) fresh.emplace_back(start, f);
      }
    }
    return fresh;
  };
  std::vector<std::pair<DateTime, storage::UsageFigures>> fresh;
  if (missingFrom) fresh = count(*missingFrom, *missingTo);
  if (liveFrom) count(*liveFrom, end);
  Keep(location, "day", scope, fresh);
  return days;
}

}  // namespace

int64_t DayNumber(const DateTime& day) {
  // Days from civil (proleptic Gregorian), as in Howard Hinnant's algorithms.
  int y = day.year;
  const int m = day.month;
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + day.day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return int64_t{era} * 146097 + doe - 719468;
}

DateTime DayFromNumber(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  DateTime d;
  d.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  d.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  d.year = static_cast<int>(yoe + era * 400 + (d.month <= 2));
  return d;
}

std::string DefaultStep(int64_t days) {
  if (days <= 92) return "day";
  if (days <= 731) return "week";
  return "month";
}

std::string ParseReportRequest(std::string_view from, std::string_view to, std::string_view product,
                               std::string_view step, const DateTime& today, ReportRequest& out) {
  const auto day = [](std::string_view name, std::string_view text, std::string& problem) {
    auto d = ParseDay(text);
    if (!d)
      problem = std::string(name) + ": '" + std::string(text) +
                "' is not a date; write it as YYYY-MM-DD, for example 2026-01-31.";
    return d;
  };
  std::string problem;
  const DateTime todayMidnight = Midnight(today);
  std::optional<DateTime> last = to.empty() ? std::optional(todayMidnight) : day("to", to, problem);
  if (!problem.empty()) return problem;
  std::optional<DateTime> first =
      from.empty() ? std::optional(DayFromNumber(DayNumber(*last) - 29)) : day("from", from, problem);
  if (!problem.empty()) return problem;
  const int64_t days = DayNumber(*last) - DayNumber(*first) + 1;
  if (days < 1)
    return "The period ends (to " + DayText(*last) + ") before it begins (from " +
           DayText(*first) + ").";
  if (days > kMaxReportDays)
    return "The period has " + std::to_string(days) + " days; a report covers at most " +
           std::to_string(kMaxReportDays) + ".";
  if (step.empty()) {
    out.step = DefaultStep(days);
  } else if (step == "day" || step == "week" || step == "month") {
    out.step = std::string(step);
  } else {
    return "step: '" + std::string(step) + "' is not one of day, week, month.";
  }
  out.first = *first;
  out.last = *last;
  out.product = std::string(product);
  return {};
}

std::vector<ReportPeriod> ReportPeriods(const ReportRequest& request) {
  std::vector<ReportPeriod> periods;
  const int64_t first = DayNumber(request.first), end = DayNumber(request.last) + 1;
  for (int64_t d = first; d < end;) {
    int64_t alignedStart = d, alignedEnd = d + 1;
    if (request.step == "week") {
      alignedStart = d - Weekday(d);
      alignedEnd = alignedStart + 7;
    } else if (request.step == "month") {
      DateTime monthStart = DayFromNumber(d);
      monthStart.day = 1;
      alignedStart = DayNumber(monthStart);
      alignedEnd = DayNumber(AddMonths(monthStart, 1));
    }
    const int64_t stop = std::min(alignedEnd, end);
    periods.push_back({DayFromNumber(d), DayFromNumber(stop), d == alignedStart && stop == alignedEnd});
    d = stop;
  }
  return periods;
}

void ServeReportsPage(server::RequestContext& ctx) {
  server::LoadTemplate(ctx);
  server::FinishPage(ctx);
}

void ServeUsageReport(server::RequestContext& ctx) {
  const DateTime now = DateTime::Now();
  ReportRequest request;
  const std::string problem =
      ParseReportRequest(ctx.Request.Param("from"), ctx.Request.Param("to"),
                         ctx.Request.Param("product"), ctx.Request.Param("step"), now, request);
  if (!problem.empty()) return JsonError(ctx.Response, problem);
  const storage::Location location = ctx.Database.DataLocation();
  server::BuildOutsideLock(ctx, [request, location, now](server::RequestContext& page,
                                                         storage::Store& data) {
    storage::Connection& db = data.adc;
    // The products to choose from, and the licences of the one chosen: its
    // name as a licence holds it, letter case (ASCII) ignored.
    std::set<std::string> products;
    storage::UsageScope scope;
    scope.all = request.product.empty();
    {
      storage::Dataset ds(db, storage::LicensesTable(),
                          storage::Sql({"select * from ", tbl::kLicenses}));
      ds.Open();
      for (ds.First(); !ds.IsEmpty() && !ds.Eof(); ds.Next()) {
        const std::string product = ds.AsText(col::kProductName);
        if (!product.empty()) products.insert(product);
        if (!scope.all && AsciiIEquals(product, request.product))
          scope.licenses.push_back(ds.AsInt(col::kLicenseId));
      }
      ds.Close();
    }
    if (!scope.all && scope.licenses.empty())
      return JsonError(page.Response, "product: no license has the product '" + request.product +
                                          "'.");
    std::sort(scope.licenses.begin(), scope.licenses.end());
    scope.licenses.erase(std::unique(scope.licenses.begin(), scope.licenses.end()),
                         scope.licenses.end());
    // The seats of the product's licences that have a seat count.
    std::optional<int64_t> seats;
    if (!scope.all) {
      storage::Dataset ds(db, storage::LicenseSeatsTable(),
                          "select * from LICENSE_SEATS where SEATS>0");
      ds.Open();
      for (ds.First(); !ds.IsEmpty() && !ds.Eof(); ds.Next()) {
        if (std::binary_search(scope.licenses.begin(), scope.licenses.end(),
                               ds.AsInt(col::kLicenseId)))
          seats = seats.value_or(0) + ds.AsInt("SEATS");
      }
      ds.Close();
    }

    const DateTime settled = DateTime::NowPlus(-kSettleSeconds);
    const int64_t firstDay = DayNumber(request.first), endDay = DayNumber(request.last) + 1;
    const DateTime from = request.first, to = DayFromNumber(endDay);
    // The top lists with the distinct names of the whole period are the
    // longest reads (a pass over every hand-out of the period each, nothing
    // kept can shorten it): each runs at once on a reader of its own, beside
    // the figures per period below, and is waited for before the reply.
    const auto rank = [&](storage::RankBy by) {
      return std::async(std::launch::async, [location, by, from, to, scope] {
        const auto reader = server::Database::OpenReader(location);
        return storage::RankUsage(reader->adc, by, from, to, scope, kReportTopCount);
      });
    };
    auto computerRanking = rank(storage::RankBy::Computer);
    auto userRanking = rank(storage::RankBy::User);
    const auto days = DayFigures(db, location, scope, firstDay, endDay, settled);
    const auto denials = storage::CountDenialsByDay(db, from, to, scope);

    // The step's own figures: distinct computers of a week are not the sum
    // of its days'. Whole, settled weeks and months are kept like days.
    const auto periods = ReportPeriods(request);
    std::map<std::string, storage::UsageFigures> kept;
    if (request.step != "day") kept = storage::ReadUsageSummary(db, request.step, scope, from, to);
    std::vector<std::pair<DateTime, storage::UsageFigures>> fresh;
    std::vector<PeriodFigures> figures;
    PeriodFigures total;
    for (const auto& p : periods) {
      PeriodFigures f;
      const int64_t pStart = DayNumber(p.start), pEnd = DayNumber(p.end);
      for (int64_t d = pStart; d < pEnd; ++d) {
        const auto& day = days.at(d);
        if (day.computers > f.peakComputers || f.peakDay.empty()) {
          f.peakComputers = day.computers;
          f.peakDay = DayText(DayFromNumber(d));
        }
        if (const auto it = denials.find(DayText(DayFromNumber(d))); it != denials.end())
          f.denials += it->second;
      }
      if (request.step == "day") {
        f.usage = days.at(pStart);
      } else if (const auto it = kept.find(p.start.ToStorage()); p.whole && it != kept.end()) {
        f.usage = it->second;
      } else {
        f.usage = storage::CountUsage(db, p.start, p.end, scope);
        if (p.whole && p.end <= settled) fresh.emplace_back(p.start, f.usage);
      }
      total.usage.handOuts += f.usage.handOuts;
      total.denials += f.denials;
      if (f.peakComputers > total.peakComputers || total.peakDay.empty()) {
        total.peakComputers = f.peakComputers;
        total.peakDay = f.peakDay;
      }
      figures.push_back(std::move(f));
    }
    Keep(location, request.step, scope, fresh);
    const storage::Ranking computers = computerRanking.get();
    const storage::Ranking users = userRanking.get();
    total.usage.computers = computers.distinct;
    total.usage.users = users.distinct;

    std::string json = "{\"from\":\"" + DayText(request.first) + "\",\"to\":\"" +
                       DayText(request.last) + "\",\"product\":" + JsonString(request.product) +
                       ",\"step\":\"" + request.step + "\",\"timeZone\":" +
                       JsonString(DateTime::ZoneName()) + ",\"today\":\"" + DayText(now) +
                       "\",\"products\":[";
    bool firstProduct = true;
    for (const auto& p : products) {
      if (!firstProduct) json += ',';
      firstProduct = false;
      json += JsonString(p);
    }
    json += "],\"seats\":" + (seats ? std::to_string(*seats) : std::string("null"));
    json += ",\"totals\":{" + FiguresJson(total.usage) +
            ",\"peakComputers\":" + std::to_string(total.peakComputers) + ",\"peakDay\":" +
            // No computer on any day: no day to name.
            (total.peakComputers > 0 ? "\"" + total.peakDay + "\"" : std::string("null")) +
            ",\"denials\":" + std::to_string(total.denials) + "},\"periods\":[";
    for (size_t i = 0; i < periods.size(); ++i) {
      if (i > 0) json += ',';
      json += "{\"start\":\"" + DayText(periods[i].start) + "\",\"last\":\"" +
              DayText(DayFromNumber(DayNumber(periods[i].end) - 1)) + "\"," +
              FiguresJson(figures[i].usage) +
              ",\"peakComputers\":" + std::to_string(figures[i].peakComputers) +
              ",\"denials\":" + std::to_string(figures[i].denials) + "}";
    }
    json += "],\"topComputers\":" + RankingJson(computers) + ",\"topUsers\":" + RankingJson(users) +
            "}\n";
    page.Response.contentType = "application/json";
    page.Response.charset = "UTF-8";
    page.Response.SetContentText(std::move(json));
  });
}

}  // namespace ls::admin
