#pragma once
// The audit trail: who signed in, who changed what. Each entry is one
// Information event in the event log (and so in syslog/journald), category
// kAuditCategory, its text starting "audit: ". Names are written as
// audit::Quote gives them, so no typed name can forge a line or a field.
// No entry ever holds a password or a password digest.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ls::audit {

inline constexpr int kAuditCategory = 2;

// Event ids, one per kind of entry.
enum EventId : int {
  kSignedIn = 100,
  kSignInFailed = 101,
  kSignInFailedSummary = 102,
  kSignedOut = 103,
  kPasswordChanged = 104,
  kPasswordChangeRefused = 105,
  kRecordSaved = 110,
  kRecordDeleted = 111,
  kFirstRequest = 120,
  kAlertSent = 130,
  kAlertFailed = 131,
  kApiRead = 132,
  kApiRefused = 133,
};

void SignedIn(std::string_view user, std::string_view address);
// The name as it was typed. Past kFailedSignInsPerMinute in one minute, the
// rest of that minute's failures go into one summary entry instead, written
// when the minute is over (or at Flush).
void SignInFailed(std::string_view typedName, std::string_view address);
void SignedOut(std::string_view user, std::string_view address);
void PasswordChanged(std::string_view whose, std::string_view by);
void PasswordChangeRefused(std::string_view whose, std::string_view reason);

// kind: "licence", "computer", "user". record: "id=12 product=\"Writer\""
// and the like, already formatted (see Quote). changedFields: the columns
// whose value the save changed, for an existing record.
void RecordSaved(std::string_view kind, bool added, std::string_view record, std::string_view by,
                 const std::vector<std::string>& changedFields = {});
void RecordDeleted(std::string_view kind, std::string_view record, std::string_view by);
void FirstRequest(std::string_view computer, std::string_view osUser, std::string_view product,
                  std::string_view address);

// An alert delivered to a receiver, or given up on with the reason. The
// receiver is its short name and where it goes without credentials.
void AlertSent(std::string_view event, std::string_view receiver);
void AlertFailed(std::string_view event, std::string_view receiver, std::string_view reason);
// A read through the API by a token ("token=NAME") or a console session
// ("user=NAME"). At most one entry per caller and minute: the reads in
// between are counted into the caller's next entry.
// True when it wrote an entry (the caller's first read of the minute).
bool ApiRead(std::string_view who, std::string_view document, std::string_view address);
// A request of the API without a valid token (none, unknown, revoked);
// throttled as ApiRead, per address.
void ApiRefused(std::string_view reason, std::string_view address);

// Writes a pending summary of failed sign-ins now (the server's stop path).
void Flush();

// value in double quotes; '"' and '\' escaped with '\', control characters
// (line breaks and tabs among them) as \xNN. Every field of an entry that a
// request brings in goes through here, so a value longer than
// kQuotedCharacters characters is cut to that many, followed by "…" inside
// the quotes: an anonymous client cannot make entries of any length.
std::string Quote(std::string_view value);
inline constexpr size_t kQuotedCharacters = 200;

inline constexpr size_t kFailedSignInsPerMinute = 5;

// The flood rule for failed sign-ins, apart from the clock and the log so it
// can be tested. A window opens with the first failure and lasts a minute;
// its first kFailedSignInsPerMinute failures are written one by one, the
// others counted for the window's summary.
class FailedSignInLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr size_t kListed = 10;  // names and addresses a summary lists

  struct Summary {
    uint64_t count = 0;
    std::vector<std::string> names, addresses;  // distinct, in order of arrival
    uint64_t moreNames = 0, moreAddresses = 0;  // distinct ones not listed
  };

  // True when this failure is to be written on its own.
  bool Admit(Clock::time_point now, std::string_view name, std::string_view address);
  // The summary of a window that has ended by now (any window with force),
  // when it held failures that were not written; the window is then closed.
  std::optional<Summary> TakeSummary(Clock::time_point now, bool force = false);
  // When the open window ends, if it holds failures not yet written.
  std::optional<Clock::time_point> SummaryDue() const;

 private:
  std::optional<Clock::time_point> windowStart_;
  size_t admitted_ = 0;
  Summary pending_;
};

// The text of a summary entry.
std::string SummaryText(const FailedSignInLimiter::Summary& summary);

}  // namespace ls::audit
