/*
 * Writes security events (sign-ins, password changes, record edits, alert deliveries, API reads)
 * to the platform event log under the audit category, with every caller-given value passed through
 * Quote. Failed sign-ins go through one process-wide Auditor. Its FailedSignInLimiter writes a
 * fixed number per minute window as single entries and gathers the rest into a Summary. That
 * summary is written when the next failure finds the window over, when a thread started on first
 * need wakes at the window's end, or when Flush forces it. API reads and refusals are thinned
 * separately, to one entry per key per minute with a count of those skipped.
 */
#include "support/audit.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/platform.h"
#include "base/text.h"

namespace ls::audit {
namespace {

// Every entry is an Information event under the executable's name in kAuditCategory, its text
// prefixed "audit: ".
void Write(int eventId, const std::string& text) {
  platform::WriteEvent(platform::ExecutableFileName(), platform::EventType::Information,
                       kAuditCategory, eventId, "audit: " + text);
}

// A value already listed is skipped. Once the list holds kListed values, a value not in it only
// raises more, and since it is not stored, each repeat of it raises more again.
void Remember(std::vector<std::string>& list, uint64_t& more, std::string_view value) {
  if (std::find(list.begin(), list.end(), value) != list.end()) return;
  if (list.size() < FailedSignInLimiter::kListed) list.emplace_back(value);
  else ++more;  // distinct ones past the list are counted, not told apart
}

// Quoted values joined by commas, then the overflow count: values a and b with more 3 give each
// name quoted, a comma between, then " and 3 more".
std::string QuotedList(const std::vector<std::string>& values, uint64_t more) {
  std::string out;
  for (const auto& v : values) {
    if (!out.empty()) out += ',';
    out += Quote(v);
  }
  if (more) out += " and " + std::to_string(more) + " more";
  return out;
}

// Writes the summary of a flood once its minute is over, so the last
// failures of a flood are not left unwritten until the next sign-in.
class Auditor {
 public:
  // stop_ is set under the mutex so Run's wait predicates see it; the join happens only when the
  // thread was started.
  ~Auditor() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void Failed(std::string_view name, std::string_view address) {
    // The mutex guards limiter_ and is held over the event-log writes, so single entries and
    // summaries keep their order.
    std::unique_lock lock(mutex_);
    const auto now = FailedSignInLimiter::Clock::now();
    // A window that ended first gets its summary, before this failure opens the next.
    if (auto summary = limiter_.TakeSummary(now)) Write(kSignInFailedSummary, SummaryText(*summary));
    if (limiter_.Admit(now, name, address)) {
      Write(kSignInFailed, "sign-in failed user=" + Quote(name) + " address=" + Quote(address));
      return;
    }
    // The thread starts on the first failure that is not written singly. The notify makes a Run
    // that sleeps with no due time pick up the window's end.
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    wake_.notify_all();
  }

  void Flush() {
    std::lock_guard lock(mutex_);
    // force writes the pending summary even inside an open window, and TakeSummary then drops the
    // window, so the next failure starts a fresh one.
    if (auto summary = limiter_.TakeSummary(FailedSignInLimiter::Clock::now(), true))
      Write(kSignInFailedSummary, SummaryText(*summary));
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      // With a summary pending it sleeps until the window's end; wait_until with a predicate
      // returns stop_, so true means shutting down.
      if (auto due = limiter_.SummaryDue()) {
        if (wake_.wait_until(lock, *due, [this] { return stop_; })) break;
        if (auto summary = limiter_.TakeSummary(FailedSignInLimiter::Clock::now()))
          Write(kSignInFailedSummary, SummaryText(*summary));
      } else {
        // Nothing pending: sleep until stop, or until Failed has counted a failure into the
        // summary.
        wake_.wait(lock, [this] { return stop_ || limiter_.SummaryDue(); });
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  FailedSignInLimiter limiter_;
  bool stop_ = false;
  std::thread thread_;
};

Auditor& TheAuditor() {
  // One Auditor for the process, made on first use; its destructor joins the thread at exit.
  static Auditor auditor;
  return auditor;
}

}  // namespace

std::string Quote(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Cut by characters, never inside one; the mark is U+2026.
  std::string kept = Utf8Truncate(value, kQuotedCharacters);
  // The cut is detected by the kept bytes being fewer than the input's.
  const bool cut = kept.size() < value.size();
  std::string out = "\"";
  for (char ch : kept) {
    const auto c = static_cast<unsigned char>(ch);
    // Quote and backslash get a backslash; control bytes and DEL become \x with two lower-case hex
    // digits, e.g. a tab 0x09 gives \x09. Bytes from 0x80 up pass unchanged, keeping UTF-8 intact.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  if (cut) out += "\xE2\x80\xA6";
  out += '"';
  return out;
}

bool FailedSignInLimiter::Admit(Clock::time_point now, std::string_view name,
                                std::string_view address) {
  // A window opens at the first failure after none, or once kWindow has passed since it opened.
  // Failed calls TakeSummary before this, so the counted failures of an ended window are written
  // before this reset clears them.
  if (!windowStart_ || now - *windowStart_ >= kWindow) {
    // A new window; one that still held failures was summed up by TakeSummary first.
    windowStart_ = now;
    admitted_ = 0;
    pending_ = Summary{};
  }
  // The first kFailedSignInsPerMinute failures of a window are written singly; later ones are only
  // counted and remembered.
  if (admitted_ < kFailedSignInsPerMinute) {
    ++admitted_;
    return true;
  }
  ++pending_.count;
  Remember(pending_.names, pending_.moreNames, name);
  Remember(pending_.addresses, pending_.moreAddresses, address);
  return false;
}

std::optional<FailedSignInLimiter::Summary> FailedSignInLimiter::TakeSummary(Clock::time_point now,
                                                                            bool force) {
  // Nothing to give without counted failures; without force, only once the window has ended.
  if (!windowStart_ || pending_.count == 0) return std::nullopt;
  if (!force && now - *windowStart_ < kWindow) return std::nullopt;
  Summary out = std::move(pending_);
  pending_ = Summary{};
  windowStart_.reset();
  admitted_ = 0;
  return out;
}

std::optional<FailedSignInLimiter::Clock::time_point> FailedSignInLimiter::SummaryDue() const {
  // Due at the window's end, and only while counted failures wait.
  if (!windowStart_ || pending_.count == 0) return std::nullopt;
  return *windowStart_ + kWindow;
}

std::string SummaryText(const FailedSignInLimiter::Summary& s) {
  return "sign-in failed " + std::to_string(s.count) +
         " more times within a minute (not written one by one) users=" +
         QuotedList(s.names, s.moreNames) + " addresses=" + QuotedList(s.addresses, s.moreAddresses);
}

void SignedIn(std::string_view user, std::string_view address) {
  Write(kSignedIn, "sign-in user=" + Quote(user) + " address=" + Quote(address));
}

void SignInFailed(std::string_view typedName, std::string_view address) {
  TheAuditor().Failed(typedName, address);
}

void SignedOut(std::string_view user, std::string_view address) {
  Write(kSignedOut, "sign-out user=" + Quote(user) + " address=" + Quote(address));
}

void PasswordChanged(std::string_view whose, std::string_view by) {
  Write(kPasswordChanged, "password changed user=" + Quote(whose) + " by=" + Quote(by));
}

void PasswordChangeRefused(std::string_view whose, std::string_view reason) {
  Write(kPasswordChangeRefused,
        "password change refused user=" + Quote(whose) + " reason=" + Quote(reason));
}

void RecordSaved(std::string_view kind, bool added, std::string_view record, std::string_view by,
                 const std::vector<std::string>& changedFields) {
  // Kind and record go in unquoted; only by and the field list are quoted.
  std::string text = std::string(kind) + (added ? " added " : " changed ") + std::string(record) +
                     " by=" + Quote(by);
  // Field names are listed for a change only, joined by commas and quoted as one value.
  if (!added) {
    std::string fields;
    for (const auto& f : changedFields) {
      if (!fields.empty()) fields += ',';
      fields += f;
    }
    text += " fields=" + Quote(fields);
  }
  Write(kRecordSaved, text);
}

void RecordDeleted(std::string_view kind, std::string_view record, std::string_view by) {
  Write(kRecordDeleted, std::string(kind) + " deleted " + std::string(record) + " by=" + Quote(by));
}

void FirstRequest(std::string_view computer, std::string_view osUser, std::string_view product,
                  std::string_view address) {
  Write(kFirstRequest, "computer first request name=" + Quote(computer) + " os_user=" +
                           Quote(osUser) + " product=" + Quote(product) +
                           " address=" + Quote(address));
}

void AlertSent(std::string_view event, std::string_view receiver) {
  Write(kAlertSent, "alert sent event=" + Quote(event) + " receiver=" + Quote(receiver));
}

void AlertFailed(std::string_view event, std::string_view receiver, std::string_view reason) {
  Write(kAlertFailed, "alert failed event=" + Quote(event) + " receiver=" + Quote(receiver) +
                          " reason=" + Quote(reason));
}

namespace {

// Per caller: the minute of its last entry and the reads since.
struct ApiUse {
  std::chrono::steady_clock::time_point written{};
  int64_t since = 0;
};

// True when an entry is due now; more: how many were counted meanwhile.
bool ApiEntryDue(const std::string& key, int64_t& more) {
  // Keys "read <who>" and "refused <address>" share one map and one lock.
  static std::mutex lock;
  static std::unordered_map<std::string, ApiUse> uses;
  const auto now = std::chrono::steady_clock::now();
  const std::lock_guard<std::mutex> guard(lock);
  // Bounded: forgetting every caller only lets one more entry through each.
  if (uses.size() > 10000) uses.clear();
  ApiUse& use = uses[key];
  // A default written time means the key is new, so its first call is always due. Example: calls
  // at 0 s, 10 s, 20 s and 65 s write at 0 s and 65 s, the second with more 2.
  if (use.written != std::chrono::steady_clock::time_point{} &&
      now - use.written < std::chrono::minutes(1)) {
    ++use.since;
    return false;
  }
  more = use.since;
  use = {now, 0};
  return true;
}

std::string Meanwhile(int64_t more) {
  return more > 0 ? " (and " + std::to_string(more) + " more since the last entry)" : "";
}

}  // namespace

// Returns whether an entry was written; all reads by one who are thinned together, whatever the
// document or address.
bool ApiRead(std::string_view who, std::string_view document, std::string_view address) {
  int64_t more = 0;
  if (!ApiEntryDue("read " + std::string(who), more)) return false;
  Write(kApiRead, "api read " + std::string(who) + " document=" + Quote(document) +
                      " address=" + Quote(address) + Meanwhile(more));
  return true;
}

void ApiRefused(std::string_view reason, std::string_view address) {
  int64_t more = 0;
  // Refusals are thinned per address, whatever the reason.
  if (!ApiEntryDue("refused " + std::string(address), more)) return;
  Write(kApiRefused, "api refused reason=" + Quote(reason) + " address=" + Quote(address) +
                         Meanwhile(more));
}

// Writes the summary of a flood at once, without waiting for its minute to end.
void Flush() { TheAuditor().Flush(); }

}  // namespace ls::audit
