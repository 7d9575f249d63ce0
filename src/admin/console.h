#pragma once
// What the console adds around the fixed page markup: messages carried over
// a redirect, form checks that show the form again instead of storing, the
// start page's figures, the licence status marks of the list, and the names
// that give a page its context. Handlers call these with one line each.
#include <optional>
#include <string>
#include <string_view>

#include "server/request_context.h"
#include "storage/database.h"

namespace ls::admin {

class ConsoleState;

// A message for the next page, carried in a short-lived cookie that the page
// script shows once and removes: "code" or "code:subject". The codes are the
// keys of the texts in the page script (and the sign-in page).
inline constexpr std::string_view kMessageCookie = "LS_Message";
void SetMessage(server::RequestContext& ctx, std::string_view code, std::string_view subject = {});

// Whether a save takes the field from the form: always for a new record;
// for a stored one only when the form sends it. A field the form does not
// send (an administrator's form that leaves it out) keeps its stored value.
bool FieldSent(const server::RequestContext& ctx, bool isNew, std::string_view param);

// Whether the check box param is ticked in this save. A browser sends a
// ticked box as "on" and leaves an unticked one out, so a box that is not
// sent is unticked where the form (templateName) shows it; a form without
// the box keeps stored.
bool BoxTicked(server::RequestContext& ctx, std::string_view param, std::string_view templateName,
               bool stored);

// The stored forms of licence key and control text that a licence save
// writes (for a field it does not send, the stored one).
struct LicenseTexts {
  std::string key, control;
};

// The server's checks of the licence, computer and user forms, run before
// anything is written. When one fails, the form is shown again (status 422)
// with what was typed and the reason, and the handler stores nothing; they
// return true then. The licence check also encodes key and control.
bool RefuseLicenseForm(server::RequestContext& ctx, LicenseTexts& texts);
bool RefuseUserForm(server::RequestContext& ctx);
// The computer form again with the reason, naming the field it concerns.
void RefuseComputerForm(server::RequestContext& ctx, std::string_view reason, std::string_view field);

// The reasons behind them, without a server (empty text: nothing to refuse).
std::string LicenseDatesProblem(std::string_view validFrom, std::string_view validTo);
// The address form that <input type="email"> accepts, so the browser and the
// server agree.
bool LooksLikeEmail(std::string_view text);

// Where a licence stands at a moment: handed out (current, perhaps expiring
// within 30 days) or not any more.
enum class LicenseState { Current, ExpiringSoon, Expired, NoValidTo };
// soon: the moment 30 days from now.
LicenseState StateOf(const std::optional<storage::DateTime>& validTo, const storage::DateTime& now,
                     const storage::DateTime& soon);
// Whole calendar days from one date to another (negative when before).
int DaysBetween(const storage::DateTime& from, const storage::DateTime& to);

// The start page's figures and the licences that expire soon.
void FillStartPage(server::RequestContext& ctx, ConsoleState& console);
// Reads the start page's figures again if the database or the second changed
// since they were read; returns a number that changes whenever they were
// read again (under RequestLock).
uint64_t RefreshStartFigures(server::RequestContext& ctx, ConsoleState& console);
// The loaded start page shows figures, which FillStartPage reads from the
// database (under RequestLock).
bool StartPageNeedsData(const server::RequestContext& ctx);
// The licence list's status island ("#LICENSE_STATUS#"), read by its script,
// from the rows of the open licence dataset ds (adsLICENSES).
void FillLicenseStatus(server::RequestContext& ctx, storage::Dataset& ds);
// The usage page's heading: which licence it lists, read from data.
void NameUsageLicense(server::RequestContext& ctx, storage::Store& data);
// The Change Password page: whose password it sets.
void NamePasswordUser(server::RequestContext& ctx);

}  // namespace ls::admin
