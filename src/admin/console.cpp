#include "admin/console.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "admin/console_state.h"
#include "admin/page_support.h"
#include "admin/seats.h"
#include "licensing/codec.h"
#include "licensing/codec_steps.h"
#include "server/database_service.h"
#include "server/html_folder.h"
#include "server/render.h"
#include "base/int_conv.h"
#include "platform/platform.h"
#include "support/alerts.h"
#include "storage/records.h"

namespace ls::admin {
namespace {

constexpr int kSoonDays = 30;
constexpr int kMessageSeconds = 60;
constexpr int kWeekSeconds = 7 * 24 * 60 * 60;

using Markers = std::vector<std::pair<std::string_view, std::string>>;

// A value typed into a form, ready to go back into it: escaped, and "#" as a
// character reference, so that the page holds nothing that reads as a
// marker left unfilled (the browser shows the same characters).
std::string Typed(std::string_view text) {
  std::string out;
  for (const char c : server::HtmlEscape(text)) {
    if (c == '#') {
      out += "&#35;";
    } else {
      out += c;
    }
  }
  return out;
}

// Fills the markers. The page searches only its template's own text, so text
// that a value brings in is never taken for a marker, whatever is filled
// after it. Unknown markers stay for FinishPage.
void FillMarkers(server::RequestContext& ctx, const Markers& markers) {
  for (const auto& [marker, value] : markers) ctx.PageText.Replace(marker, value);
}

// The empty message box of an edit form becomes the reason of the refusal;
// the page script marks the field it names and moves the focus there.
constexpr std::string_view kFormMessageBox =
    "<div id=\"formMessage\" class=\"alert alert-danger\" role=\"alert\" hidden></div>";

void PutReason(server::RequestContext& ctx, std::string_view reason, std::string_view field) {
  std::string box = "<div id=\"formMessage\" class=\"alert alert-danger\" role=\"alert\" tabindex=\"-1\" data-field=\"";
  box += Typed(field);
  box += "\">";
  box += Typed(reason);
  box += " Nothing was saved.</div>";
  ctx.PageText.Replace(kFormMessageBox, box);
}

struct Problem {
  std::string message;
  std::string field;
  explicit operator bool() const { return !message.empty(); }
};

// The form's value of a date: empty, a date, or text that is none.
std::string DateInputOf(std::string_view typed) {
  if (const auto d = storage::DateTime::Parse(typed)) return DateTimeInputValue(d);
  return std::string(typed);
}

// The dates a save would leave the licence with: each as the form sent it
// (null: the form does not send it), else as stored. Valid From sent empty
// stands for the moment of saving.
Problem DatesProblem(const std::string* validFrom, const std::string* validTo,
                     const std::optional<storage::DateTime>& storedFrom,
                     const std::optional<storage::DateTime>& storedTo) {
  const bool fromNow = validFrom && validFrom->empty();
  std::optional<storage::DateTime> from = storedFrom;
  if (fromNow) {
    from = storage::DateTime::Now();
  } else if (validFrom) {
    from = storage::DateTime::Parse(*validFrom);
    if (!from)
      return {"'" + *validFrom + "' is not a valid date and time for Valid From.", col::kValidFrom};
  }
  std::optional<storage::DateTime> to = storedTo;
  if (validTo) {
    if (validTo->empty()) return {"Valid To is required.", col::kValidTo};
    to = storage::DateTime::Parse(*validTo);
    if (!to)
      return {"'" + *validTo + "' is not a valid date and time for Valid To.", col::kValidTo};
  }
  if (from && to && *to < *from) {
    return {"Valid To (" + to->ToText() + ") is before Valid From (" +
                (fromNow ? "left empty: the moment of saving, " + from->ToText() : from->ToText()) +
                ").",
            validTo ? col::kValidTo : col::kValidFrom};
  }
  return {};
}

// A licence key or control text must come back from a client's decoder as
// it was typed: stored otherwise, it would show as empty on the form and
// reach no client. encoded gets its stored form.
Problem CodecProblem(const std::string& text, const std::string& caption, const char* field,
                     std::string& encoded) {
  encoded = CodecEncode(text);
  const std::string decoded = CodecDecode(encoded);
  if (decoded == text) return {};
  if (!decoded.empty()) {
    // Characters beyond U+FFFF come back as two replacement characters.
    return {"The " + caption +
                " holds a character the transport codec cannot carry (beyond U+FFFF, such as "
                "an emoji); a client would get another text.",
            field};
  }
  // The outermost layer is longer than the digits a decoder reads.
  return {"The " + caption + " is too long: encoded it takes " + std::to_string(encoded.size()) +
              " characters, and a client decodes at most " +
              std::to_string(2 * codec::LayerByteLimit) +
              " (how many characters of text fit depends on how well they compress).",
          field};
}

// A client gets registration name, licence key and control text in one
// reply, encoded once more; that must decode too.
Problem ReplyProblem(const std::string& registration, const std::string& encodedKey,
                     const std::string& encodedControl) {
  const std::string reply = registration + ";" + encodedKey + ";" + encodedControl;
  const std::string encodedReply = CodecEncode(reply);
  if (CodecDecode(encodedReply) == reply) return {};
  // The longest of the three is the one to shorten first.
  const char* field = col::kRegistrationName;
  size_t longest = registration.size();
  if (encodedKey.size() > longest) {
    field = col::kLicenseKey;
    longest = encodedKey.size();
  }
  if (encodedControl.size() > longest) field = col::kControl;
  return {"The registration name, licence key and control text are too long together: a client "
          "gets them in one reply, which encoded takes " +
              std::to_string(encodedReply.size()) + " characters, and a client decodes at most " +
              std::to_string(2 * codec::LayerByteLimit) + ".",
          field};
}

bool IsEmailLocalChar(unsigned char c) {
  static constexpr std::string_view kOther = ".!#$%&'*+/=?^_`{|}~-";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kOther.find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsLabelChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Any other user (another identifier, or a row without one) of that name, in
// the letter-case-insensitive sense the sign-in looks names up in.
bool NameTaken(storage::Store& data, std::string_view name, int32_t self) {
  storage::Dataset ds(data.adc, storage::UsersTable(),
                      storage::Sql({"select * from ", tbl::kUsers, " where ", col::kUserName,
                                    "=:name COLLATE LS_NOCASE"}));
  ds.BindText(1, name);
  ds.Open();
  bool taken = false;
  for (ds.First(); !ds.Eof(); ds.Next()) {
    if (ds.IsNull(col::kUserId) || ds.AsInt(col::kUserId) != self) taken = true;
  }
  ds.Close();
  return taken;
}

bool IsBlank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

struct Stamps {
  std::string created, createdBy, changed, changedBy;
  void Read(const storage::Stamps& row) {
    created = server::HtmlEscape(row.created.text);
    createdBy = server::HtmlEscape(row.createdBy);
    changed = server::HtmlEscape(row.changed.text);
    changedBy = server::HtmlEscape(row.changedBy);
  }
  void AddTo(Markers& m) const {
    m.emplace_back("#CREATED#", created);
    m.emplace_back("#CREATED_BY#", createdBy);
    m.emplace_back("#CHANGED#", changed);
    m.emplace_back("#CHANGED_BY#", changedBy);
  }
};

// A field of a refused form: what was sent, or what the save keeps (the
// stored value) where the form does not send the field.
std::string Shown(const server::HttpRequest& req, const char* param, const std::string& stored) {
  return Typed(req.HasParam(param) ? req.Param(param) : stored);
}

void ShowAgain(server::RequestContext& ctx, std::string_view templateName, Markers markers,
               const Problem& problem) {
  ctx.FilePath = ctx.Html.FHTMLDir + "/" + std::string(templateName);
  server::LoadTemplate(ctx);
  markers.emplace_back("#USERNAME#", server::HtmlEscape(ctx.UserName));
  FillMarkers(ctx, markers);
  PutReason(ctx, problem.message, problem.field);
  ctx.Response.status = 422;
  server::FinishPage(ctx);
}

// The stored licence a save edits (an empty row for a new one, or for an
// identifier that no licence has).
storage::LicenceRow ReadStoredLicense(server::RequestContext& ctx) {
  if (ctx.RecordId == -1) return {};
  auto& ds = ctx.Database.Data().adsLICENSE;
  ds.Close();
  ds.BindInt(1, ctx.RecordId);
  ds.Open();
  storage::LicenceRow row = storage::LicenceRow::Read(ds);
  ds.Close();
  return row;
}

}  // namespace

void SetMessage(server::RequestContext& ctx, std::string_view code, std::string_view subject) {
  server::ResponseCookie c;
  c.name = kMessageCookie;
  c.value = code;
  if (!subject.empty()) {
    c.value += ':';
    c.value += subject;
  }
  // The page script reads it; it carries no secret.
  c.httpOnly = false;
  c.maxAge = kMessageSeconds;
  ctx.Response.cookies.push_back(std::move(c));
}

std::string LicenseDatesProblem(std::string_view validFrom, std::string_view validTo) {
  const std::string from(validFrom), to(validTo);
  return DatesProblem(&from, &to, std::nullopt, std::nullopt).message;
}

bool LooksLikeEmail(std::string_view text) {
  const size_t at = text.find('@');
  if (at == 0 || at == std::string_view::npos) return false;
  for (const char c : text.substr(0, at))
    if (!IsEmailLocalChar(static_cast<unsigned char>(c))) return false;
  std::string_view domain = text.substr(at + 1);
  if (domain.empty()) return false;
  for (;;) {
    const size_t dot = domain.find('.');
    const std::string_view label = domain.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (const char c : label)
      if (!IsLabelChar(static_cast<unsigned char>(c))) return false;
    if (dot == std::string_view::npos) return true;
    domain = domain.substr(dot + 1);
  }
}

bool FieldSent(const server::RequestContext& ctx, bool isNew, std::string_view param) {
  return isNew || ctx.Request.HasParam(param);
}

bool BoxTicked(server::RequestContext& ctx, std::string_view param, std::string_view templateName,
               bool stored) {
  if (ctx.Request.HasParam(param)) return ctx.Request.Param(param) == "on";
  const std::string path = ctx.Html.FHTMLDir + "/" + std::string(templateName);
  bool shown = true;
  try {
    const auto form = server::ReadKeptFile(ctx.Html.Files, path, path);
    shown = form->find("name=\"" + std::string(param) + "\"") != std::string::npos ||
            form->find("#" + std::string(param) + "#") != std::string::npos;
  } catch (const std::exception&) {
    // No form to look at: taken as the installed one, which shows the box.
  }
  return shown ? false : stored;
}

bool RefuseLicenseForm(server::RequestContext& ctx, LicenseTexts& texts) {
  const auto& req = ctx.Request;
  const bool isNew = ctx.RecordId == -1;
  const storage::LicenceRow stored = ReadStoredLicense(ctx);
  const auto sent = [&](const char* param) { return FieldSent(ctx, isNew, param); };
  std::optional<std::string> from, to;
  if (sent(col::kValidFrom)) from = req.Param(col::kValidFrom);
  if (sent(col::kValidTo)) to = req.Param(col::kValidTo);
  Problem problem = DatesProblem(from ? &*from : nullptr, to ? &*to : nullptr, stored.validFrom.value,
                                 stored.validTo.value);
  texts.key = stored.key;
  texts.control = stored.control;
  if (!problem && sent(col::kLicenseKey))
    problem = CodecProblem(req.Param(col::kLicenseKey), "licence key", col::kLicenseKey, texts.key);
  if (!problem && sent(col::kControl))
    problem = CodecProblem(req.Param(col::kControl), "control text", col::kControl, texts.control);
  if (!problem && (sent(col::kRegistrationName) || sent(col::kLicenseKey) || sent(col::kControl))) {
    problem = ReplyProblem(
        sent(col::kRegistrationName) ? req.Param(col::kRegistrationName) : stored.registration,
        texts.key, texts.control);
  }
  const SeatSettings seats = ReadSeatSettings(ctx.Database.Data(), ctx.RecordId);
  if (!problem) {
    problem.message = SeatFormProblem(req.Param("SEATS"), req.Param("LEASE_DAYS"), problem.field);
  }
  if (!problem) return false;
  Markers m = {
      {"#LICENSE_ID#", std::to_string(ctx.RecordId)},
      {"#PRODUCT_NAME#", Shown(req, col::kProductName, stored.product)},
      {"#LICENSE_TYPE#", Shown(req, col::kLicenseType, stored.type)},
      {"#REGISTRATION_NAME#", Shown(req, col::kRegistrationName, stored.registration)},
      {"#LICENSE_KEY#", Shown(req, col::kLicenseKey, CodecDecode(stored.key))},
      {"#CONTROL#", Shown(req, col::kControl, CodecDecode(stored.control))},
      {"#VALID_FROM#", server::HtmlEscape(stored.validFrom.text)},
      {"#VALID_TO#", server::HtmlEscape(stored.validTo.text)},
      {"#VALID_FROM_INPUT#",
       Typed(from ? DateInputOf(*from) : DateTimeInputValue(stored.validFrom.value))},
      {"#VALID_TO_INPUT#",
       Typed(to ? DateInputOf(*to) : DateTimeInputValue(stored.validTo.value))},
      {"#NOTES#", Shown(req, col::kNotes, stored.notes)},
      {"#ACTION#", isNew ? "Add" : "Edit"},
      {"#SEATS#", Shown(req, "SEATS", seats.seats)},
      {"#LEASE_DAYS#", Shown(req, "LEASE_DAYS", seats.leaseDays)},
  };
  Stamps stamps;
  stamps.Read(stored.stamps);
  stamps.AddTo(m);
  ShowAgain(ctx, "license_edit.html", std::move(m), problem);
  return true;
}

void RefuseComputerForm(server::RequestContext& ctx, std::string_view reason, std::string_view field) {
  const auto& req = ctx.Request;
  // The name is the one refused, so no stored computer stands behind the form.
  Markers m = {
      {"#COMPUTER_NAME#", Typed(req.Param(col::kComputerName))},
      {"#COMPUTER_DISABLED#", req.Param(col::kComputerDisabled) == "on" ? "CHECKED" : ""},
      {"#NOTES#", Typed(req.Param(col::kNotes))},
      {"#ACTION#", "Add"},
  };
  Stamps{}.AddTo(m);
  ShowAgain(ctx, "computer_edit.html", std::move(m), {std::string(reason), std::string(field)});
}

bool RefuseUserForm(server::RequestContext& ctx) {
  const auto& req = ctx.Request;
  const bool isNew = ctx.RecordId == -1;
  auto& data = ctx.Database.Data();
  // The stored user, for the fields the form does not send.
  Stamps stamps;
  std::string storedName, storedEmail, storedTitle, storedFirst, storedLast;
  bool storedDisabled = false;
  if (!isNew) {
    auto& ds = data.adsUSER;
    ds.Close();
    ds.BindInt(1, ctx.RecordId);
    ds.Open();
    if (!ds.IsEmpty()) {
      const auto row = storage::UserRow::Read(ds);
      stamps.Read(row.stamps);
      storedName = row.name;
      storedEmail = row.email;
      storedTitle = row.title;
      storedFirst = row.firstName;
      storedLast = row.lastName;
      storedDisabled = row.disabled;
    }
    ds.Close();
  }
  const std::string name = req.HasParam(col::kUserName) ? req.Param(col::kUserName) : storedName;
  const std::string email =
      req.HasParam(col::kUserEmail) ? req.Param(col::kUserEmail) : storedEmail;
  Problem problem;
  if (IsBlank(name)) {
    problem = {"A user name is required.", col::kUserName};
  } else if (NameTaken(data, name, ctx.RecordId)) {
    problem = {"Another user is already called \"" + name +
                   "\" (names are compared without regard to letter case, as at sign-in).",
               col::kUserName};
  } else if (!email.empty() && !LooksLikeEmail(email)) {
    problem = {"'" + email + "' does not look like an e-mail address (name@example.com).",
               col::kUserEmail};
  } else if (isNew && req.Param(col::kUserPassword).empty()) {
    problem = {"A new user needs a password.", col::kUserPassword};
  }
  if (!problem) return false;
  const bool disabled = BoxTicked(ctx, col::kUserDisabled, "user_edit.html", storedDisabled);
  const bool viewer = BoxTicked(ctx, "USER_VIEWER", "user_edit.html",
                                !isNew && data.UserIsViewer(ctx.RecordId));
  // The password is not sent back: it is typed again.
  Markers m = {
      {"#USER_ID#", Typed(req.Param(col::kUserId))},
      {"#USER_EMAIL#", Typed(email)},
      {"#USER_NAME#", Typed(name)},
      {"#USER_TITLE#", Shown(req, col::kUserTitle, storedTitle)},
      {"#USER_FIRST_NAME#", Shown(req, col::kUserFirstName, storedFirst)},
      {"#USER_LAST_NAME#", Shown(req, col::kUserLastName, storedLast)},
      {"#USER_DISABLED#", disabled ? "CHECKED" : ""},
      {"#USER_VIEWER#", viewer ? "CHECKED" : ""},
      {"#ACTION#", isNew ? "Add" : "Edit"},
  };
  stamps.AddTo(m);
  ShowAgain(ctx, "user_edit.html", std::move(m), problem);
  return true;
}

LicenseState StateOf(const std::optional<storage::DateTime>& validTo, const storage::DateTime& now,
                     const storage::DateTime& soon) {
  if (!validTo) return LicenseState::NoValidTo;
  if (*validTo < now) return LicenseState::Expired;
  if (*validTo < soon) return LicenseState::ExpiringSoon;
  return LicenseState::Current;
}

int DaysBetween(const storage::DateTime& from, const storage::DateTime& to) {
  // Days since 1970-01-01 of a civil date (proleptic Gregorian).
  const auto days = [](int y, int m, int d) -> int64_t {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
  };
  return static_cast<int>(days(to.year, to.month, to.day) - days(from.year, from.month, from.day));
}


namespace {

struct LicenseFacts {
  std::string id, product, registration, validToText;
  storage::DateTime validTo;
  LicenseState state;
};

// Every licence of the open licence dataset with its state now; VALID_TO as
// the endpoint compares it.
std::vector<LicenseFacts> LicenseStates(storage::Dataset& ds, const storage::DateTime& now) {
  const auto soon = storage::DateTime::NowPlus(int64_t{kSoonDays} * 24 * 60 * 60);
  std::vector<LicenseFacts> out;
  for (ds.First(); !ds.Eof(); ds.Next()) {
    const auto row = storage::LicenceRow::Read(ds);
    out.push_back({ds.AsText(col::kLicenseId), row.product, row.registration, row.validTo.text,
                   row.validTo.value.value_or(storage::DateTime{}),
                   StateOf(row.validTo.value, now, soon)});
  }
  return out;
}

std::vector<LicenseFacts> LicenseStates(storage::Store& data, const storage::DateTime& now) {
  auto& ds = data.adsLICENSES;
  ds.Close();
  ds.Open();
  auto out = LicenseStates(ds, now);
  ds.Close();
  return out;
}

std::string InDays(int days) {
  if (days == 0) return "today";
  if (days == 1) return "tomorrow";
  return "in " + std::to_string(days) + " days";
}

}  // namespace

bool StartPageNeedsData(const server::RequestContext& ctx) {
  return ctx.PageText.Holds("#COUNT_") || ctx.PageText.Holds("#EXPIRING_SOON#") ||
         ctx.PageText.Holds("#SEATS_AT_A_GLANCE#");
}

namespace {

Markers ReadStartFigures(storage::Store& data, const storage::DateTime& now) {
  auto licenses = LicenseStates(data, now);
  int current = 0, expired = 0;
  std::vector<const LicenseFacts*> soon;
  for (const auto& l : licenses) {
    if (l.state == LicenseState::Current || l.state == LicenseState::ExpiringSoon) {
      ++current;
    } else {
      ++expired;
    }
    if (l.state == LicenseState::ExpiringSoon) soon.push_back(&l);
  }
  std::stable_sort(soon.begin(), soon.end(),
                   [](const LicenseFacts* a, const LicenseFacts* b) { return a->validTo < b->validTo; });

  int computers = 0, disabled = 0;
  auto& cs = data.adsCOMPUTERS;
  cs.Close();
  cs.Open();
  for (cs.First(); !cs.Eof(); cs.Next()) {
    ++computers;
    if (!cs.IsNull(col::kComputerDisabled) && cs.AsInt(col::kComputerDisabled) == 1) ++disabled;
  }
  cs.Close();

  // Hand-outs since midnight and in the last seven days, by the server's clock.
  storage::DateTime midnight = now;
  midnight.hour = midnight.minute = midnight.second = midnight.millisecond = 0;
  const auto weekAgo = storage::DateTime::NowPlus(-kWeekSeconds);
  int today = 0, week = 0;
  {
    storage::Dataset hs(data.adc, storage::LicenseAllocationTable(),
                        storage::Sql({"select * from ", tbl::kHandOuts, " where ",
                                      col::kRequestDate, ">=:since"}));
    hs.BindDateTime(1, std::min(midnight, weekAgo));
    hs.Open();
    for (hs.First(); !hs.Eof(); hs.Next()) {
      const auto at = hs.AsDateTime(col::kRequestDate);
      if (!at) continue;
      if (*at >= weekAgo) ++week;
      if (*at >= midnight) ++today;
    }
    hs.Close();
  }

  // Denials since midnight and in the last seven days, as the hand-outs.
  int deniedToday = 0, deniedWeek = 0;
  {
    storage::Dataset ds(data.adc, storage::DenialsTable(),
                        "select * from DENIALS where DENIAL_DATE>=:since");
    ds.BindDateTime(1, std::min(midnight, weekAgo));
    ds.Open();
    for (ds.First(); !ds.IsEmpty() && !ds.Eof(); ds.Next()) {
      const auto at = ds.AsDateTime("DENIAL_DATE");
      if (!at) continue;
      if (*at >= weekAgo) ++deniedWeek;
      if (*at >= midnight) ++deniedToday;
    }
    ds.Close();
  }
  // Licences with at least nine in ten of their seats held, by id.
  std::vector<std::pair<const LicenseFacts*, SeatUse>> nearlyFull;
  {
    const auto use = ReadSeatUse(data);
    for (const auto& l : licenses) {
      const auto id = TryStrToInt(l.id);
      if (!id) continue;
      const auto it = use.find(*id);
      if (it != use.end() && it->second.inUse * 10 >= it->second.seats * 9)
        nearlyFull.emplace_back(&l, it->second);
    }
  }

  std::string list;
  if (soon.empty()) {
    list = "<p id=\"expiringNone\">No license expires within the next " + std::to_string(kSoonDays) +
           " days.</p>";
  } else {
    list = "<ul class=\"list-group\" id=\"expiringSoon\">";
    for (const auto* l : soon) {
      list += "<li class=\"list-group-item\"><a href=\"license_edit.html?id=" + server::HtmlEscape(l->id) +
              "\">" + server::HtmlEscape(l->product.empty() ? "License " + l->id : l->product) + "</a>";
      if (!l->registration.empty()) list += " for " + server::HtmlEscape(l->registration);
      list += ": valid to <span class=\"text-nowrap\">" + server::HtmlEscape(l->validToText) +
              "</span> (" + InDays(DaysBetween(now, l->validTo)) + ")</li>";
    }
    list += "</ul>";
  }
  // Without a licence near its seat count and without a denial this week
  // the start page is the one it always was.
  std::string seats;
  if (!nearlyFull.empty() || deniedWeek > 0) {
    seats = "\n<h2 class=\"h5 mt-4\">Seats</h2>\n";
    if (!nearlyFull.empty()) {
      seats += "<ul class=\"list-group mb-2\" id=\"seatsNearlyFull\">";
      for (const auto& [l, u] : nearlyFull) {
        seats += "<li class=\"list-group-item\"><a href=\"license_seats.html?id=" +
                 server::HtmlEscape(l->id) + "\">" +
                 server::HtmlEscape(l->product.empty() ? "License " + l->id : l->product) + "</a>";
        if (!l->registration.empty()) seats += " for " + server::HtmlEscape(l->registration);
        seats += ": " + std::to_string(u.inUse) + " of " + std::to_string(u.seats) +
                 " seats in use (" + std::to_string(u.inUse * 100 / u.seats) + " %)</li>";
      }
      seats += "</ul>\n";
    }
    seats += "<p id=\"seatDenials\"><a href=\"/denials.html\">Denials</a> (every seat taken): "
             "<span id=\"countDenialsToday\">" + std::to_string(deniedToday) +
             "</span> today, <span id=\"countDenialsWeek\">" + std::to_string(deniedWeek) +
             "</span> in the last 7 days.</p>";
  }
  return {
      {"#COUNT_CURRENT#", std::to_string(current)},
      {"#COUNT_EXPIRED#", std::to_string(expired)},
      {"#COUNT_COMPUTERS#", std::to_string(computers)},
      {"#COUNT_DISABLED#", std::to_string(disabled)},
      {"#COUNT_TODAY#", std::to_string(today)},
      {"#COUNT_WEEK#", std::to_string(week)},
      {"#WEEK_SINCE#", server::HtmlEscape(weekAgo.ToText())},
      {"#EXPIRING_SOON#", list},
      {"#SEATS_AT_A_GLANCE#", seats},
  };
}

}  // namespace

uint64_t RefreshStartFigures(server::RequestContext& ctx, ConsoleState& console) {
  // Reading the figures reads whole tables. They change only with the rows
  // and the clock, so they are read again only when this connection wrote
  // (its count of changed rows), another program committed (data version)
  // or the second changed. Over PostgreSQL other servers write unseen:
  // read every time.
  auto& cache = console.StartPageFigures;
  const auto state = DatabaseStateOf(ctx);
  const std::time_t second = platform::WallClockSeconds();
  if (state && cache.state == state && cache.second == second)
    return cache.serial;
  cache.markers = ReadStartFigures(ctx.Database.Data(), storage::DateTime::Now());
  cache.state = state;
  cache.second = second;
  return ++cache.serial;
}

namespace {

// The latest alerts sent and failed, only where alerts are configured (the
// start page is the one it always was otherwise).
std::string AlertsAtAGlance() {
  if (!alerts::Configured()) return {};
  std::string html = "\n<h2 class=\"h5 mt-4\">Alerts</h2>\n";
  const auto recent = alerts::Recent();
  if (recent.empty())
    return html + "<p id=\"alertsNone\">No alert was sent or failed since the server started.</p>";
  html += "<ul class=\"list-group mb-2\" id=\"alertsRecent\">";
  for (const alerts::Outcome& o : recent) {
    html += "<li class=\"list-group-item\"><span class=\"text-nowrap\">" +
            server::HtmlEscape(o.time) + "</span> " + server::HtmlEscape(o.event) + " to " +
            server::HtmlEscape(o.receiver) + ": ";
    html += o.sent ? "<span class=\"alert-sent\">sent</span>"
                   : "<span class=\"alert-failed text-danger\">failed</span> (" +
                         server::HtmlEscape(o.reason) + ")";
    html += "</li>";
  }
  return html + "</ul>";
}

}  // namespace

void FillStartPage(server::RequestContext& ctx, ConsoleState& console) {
  if (ctx.PageText.Holds("#ALERTS_AT_A_GLANCE#"))
    server::ReplacePlaceholder("#ALERTS_AT_A_GLANCE#", AlertsAtAGlance(), ctx);
  // A start page that asks for no figures needs no database.
  if (!StartPageNeedsData(ctx)) return;
  RefreshStartFigures(ctx, console);
  FillMarkers(ctx, console.StartPageFigures.markers);
}

void FillLicenseStatus(server::RequestContext& ctx, storage::Dataset& ds) {
  const auto now = storage::DateTime::Now();
  // Identifiers are digits and the states fixed words: nothing to escape.
  std::string json = "{";
  for (const auto& l : LicenseStates(ds, now)) {
    if (l.state == LicenseState::Current || l.id.empty()) continue;
    const char* state = l.state == LicenseState::ExpiringSoon ? "soon"
                        : l.state == LicenseState::Expired    ? "expired"
                                                              : "none";
    if (json.size() > 1) json += ',';
    json += "\"" + l.id + "\":{\"state\":\"" + state + "\"";
    if (l.state != LicenseState::NoValidTo)
      json += ",\"days\":" + std::to_string(DaysBetween(now, l.validTo));
    json += '}';
  }
  json += '}';
  server::ReplacePlaceholder("#LICENSE_STATUS#", json, ctx);
}

void NameUsageLicense(server::RequestContext& ctx, storage::Store& data) {
  auto& ds = data.adsLICENSE;
  ds.Close();
  ds.BindInt(1, ctx.RecordId);
  ds.Open();
  std::string name;
  const std::string id = std::to_string(ctx.RecordId);
  if (ds.IsEmpty()) {
    name = "License " + id + " <span class=\"text-muted\">(no license has this ID any more; its hand-outs are kept)</span>";
  } else {
    const std::string product = ds.AsText(col::kProductName);
    name = "<a href=\"license_edit.html?id=" + id + "\">" +
           server::HtmlEscape(product.empty() ? "License " + id : product) + "</a>";
    const std::string reg = ds.AsText(col::kRegistrationName);
    if (!reg.empty()) name += " for " + server::HtmlEscape(reg);
    name += " <span class=\"text-muted\">(ID " + id + ", valid to " +
            EscapedText(ds, col::kValidTo) + ")</span>";
  }
  ds.Close();
  FillMarkers(ctx, {{"#USAGE_LICENSE#", name}});
}

void NamePasswordUser(server::RequestContext& ctx) {
  const std::string idText = ctx.Request.Param("id");
  std::string who;
  bool found = false;
  std::optional<int32_t> id;
  try {
    id = ParamToInt(idText);
  } catch (const std::exception&) {
    // Not a number: no user, said below; the save would refuse it.
  }
  if (id) {
    auto& ds = ctx.Database.Data().adsUSER;
    ds.Close();
    ds.BindInt(1, *id);
    ds.Open();
    if (!ds.IsEmpty()) {
      found = true;
      who = "<strong id=\"passwordUser\">" + EscapedText(ds, col::kUserName) + "</strong>";
      const std::string first = ds.AsText(col::kUserFirstName),
                        last = ds.AsText(col::kUserLastName);
      if (!first.empty() || !last.empty()) {
        who += " (" + server::HtmlEscape(first) + (first.empty() || last.empty() ? "" : " ") +
               server::HtmlEscape(last) + ")";
      }
    }
    ds.Close();
  }
  if (!found) {
    who = "<span id=\"noSuchUser\" class=\"text-danger\">no user: the address names no stored user. "
          "Choose the user on the <a href=\"/users.html\">Users</a> list.</span>";
  }
  FillMarkers(ctx, {{"#PASSWORD_USER#", who}});
}

}  // namespace ls::admin
