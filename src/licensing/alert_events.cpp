/*
 * Turns what the licence server sees into alerts: seats running out, denied requests, the database
 * failing and recovering, licences about to end or just ended, and a daily summary. AlertEvents is
 * told things by request handling; seat exhaustion and health changes are emitted at once, while a
 * denial only raises a flag, since denials are counted from the DENIALS table. AlertChecks starts
 * a thread in its constructor that wakes each second, works out which of the probe, the denial
 * pass, the licence check and the summary are due, and runs them under the request lock. Queued
 * alerts are stored through DatabaseOutbox, and once-only alerts are written to ALERTS_SENT in the
 * same transaction that queues them.
 */
#include "licensing/alert_events.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <utility>

#include "base/error.h"
#include "licensing/seats.h"
#include "platform/platform.h"
#include "server/database_service.h"
#include "storage/alert_outbox.h"
#include "support/alerts.h"
#include "support/audit.h"
#include "storage/records.h"

namespace ls::licensing {
namespace {

using storage::DateTime;
using SteadyClock = std::chrono::steady_clock;

std::string Id(int64_t id) { return std::to_string(id); }

// A field with its flag false; Number below sets it true and writes the value in decimal.
alerts::Field Text(std::string name, std::string value) {
  return {std::move(name), std::move(value), false};
}
alerts::Field Number(std::string name, int64_t value) {
  return {std::move(name), std::to_string(value), true};
}

// "licence 7 (product "Writer")", the product quoted as the event log quotes it.
std::string LicenceName(int64_t id, const std::string& product) {
  return "licence " + Id(id) + " (product " + audit::Quote(product) + ")";
}

// Counts one occurrence; the count since the last alert when one is due
// for it now.
template <class Repeat>
std::optional<int64_t> Due(std::map<int64_t, Repeat>& map, int64_t licenseId) {
  const auto now = platform::WallClockNow();
  const auto window = std::chrono::minutes(alerts::CurrentOptions().repeatMinutes);
  // A licence seen for the first time gets a default entry, and with no sent time its first
  // occurrence is due at once and returns 1. With a ten-minute window and calls at minutes 0, 3, 8
  // and 12, the calls return 1, nothing, nothing, then 3. A sent time later than now (clock set
  // back) also makes it due. The caller must hold the lock guarding the map.
  Repeat& r = map[licenseId];
  ++r.pending;
  if (r.sent && now >= *r.sent && now - *r.sent < window) return std::nullopt;
  r.sent = now;
  return std::exchange(r.pending, 0);
}

// Calendar arithmetic through sys_days, so month and year boundaries roll over (thirty days back
// from the 10th lands in the month before); the time-of-day fields are copied unchanged.
DateTime ShiftDays(const DateTime& d, int days) {
  using namespace std::chrono;
  const sys_days day = sys_days{year{d.year} / month{static_cast<unsigned>(d.month)} /
                                static_cast<unsigned>(d.day)} +
                       std::chrono::days{days};
  const year_month_day ymd{day};
  DateTime out = d;
  out.year = int(ymd.year());
  out.month = static_cast<int>(unsigned(ymd.month()));
  out.day = static_cast<int>(unsigned(ymd.day()));
  return out;
}

// Whether the once-only alert of this licence, event, threshold and end
// date was sent (ALERTS_SENT).
bool AlreadySent(storage::Store& data, const std::string& event, int64_t licenseId, int threshold,
                 const DateTime& validTo) {
  // Only the licence is filtered in SQL; event, threshold and end date are matched here. A licence
  // whose end date is changed has a new validTo, so its alerts become due again.
  storage::Dataset ds(data.adc, storage::AlertsSentTable(),
                      "select * from ALERTS_SENT where LICENSE_ID=:id");
  ds.BindInt(1, licenseId);
  ds.Open();
  for (ds.First(); !ds.IsEmpty() && !ds.Eof(); ds.Next()) {
    if (ds.AsText("EVENT") == event && ds.AsInt("THRESHOLD") == threshold &&
        ds.AsDateTime(col::kValidTo) == validTo)
      return true;
  }
  return false;
}

void RememberSent(storage::Store& data, const std::string& event, int64_t licenseId,
                  int threshold, const DateTime& validTo) {
  // The "0=1" query opens an empty dataset only to insert one row; it is written in whatever
  // transaction the caller has open.
  storage::Dataset ds(data.adc, storage::AlertsSentTable(), "select * from ALERTS_SENT where 0=1");
  ds.Open();
  ds.Insert();
  ds.SetText("EVENT", event);
  ds.SetInt(col::kLicenseId, licenseId);
  ds.SetInt("THRESHOLD", threshold);
  ds.SetDateTime(col::kValidTo, validTo);
  ds.SetDateTime("SENT_DATE", DateTime::Now());
  ds.Post();
  ds.Close();
}

// A licence that ends within the alerts' window.
struct EndingLicence {
  int64_t id = 0;
  std::string product, registration;
  DateTime validTo;
};

std::vector<EndingLicence> LicencesEnding(storage::Store& data, const DateTime& from,
                                       const DateTime& to) {
  // Both bounds are inclusive.
  storage::Dataset ds(data.adc, storage::LicensesTable(),
                      storage::Sql({"select * from ", tbl::kLicenses, " where ", col::kValidTo,
                                    ">=:from and ", col::kValidTo, "<=:to"}));
  ds.BindDateTime(1, from);
  ds.BindDateTime(2, to);
  ds.Open();
  std::vector<EndingLicence> rows;
  for (ds.First(); !ds.IsEmpty() && !ds.Eof(); ds.Next()) {
    const auto row = storage::LicenceRow::Read(ds);
    // A licence without an end date never counts as ending.
    if (!row.validTo.value) continue;
    rows.push_back({row.id, row.product, row.registration, *row.validTo.value});
  }
  ds.Close();
  // Stable, so licences with the same end date keep the order the database gave; the alerts and
  // the summary list the earliest ending first.
  std::stable_sort(rows.begin(), rows.end(), [](const EndingLicence& a, const EndingLicence& b) {
    return a.validTo < b.validTo;
  });
  return rows;
}

// The fields shared by the expiring and expired alerts.
std::vector<alerts::Field> LicenceFields(const EndingLicence& l) {
  return {Number("licence_id", l.id), Text("product", l.product),
          Text("registration", l.registration), Text("valid_to", l.validTo.ToStorage())};
}

alerts::Event DenialEvent(int64_t licenseId, const std::string& product, int64_t count) {
  alerts::Event e;
  e.name = "seats.denied";
  e.severity = alerts::Severity::Warning;
  // Count 1 gives "1 request was denied", count 3 "3 requests were denied".
  e.text = Id(count) + (count == 1 ? " request was" : " requests were") +
           " denied: every seat of " + LicenceName(licenseId, product) + " is taken.";
  e.fields = {Number("licence_id", licenseId), Text("product", product),
              Number("denials", count)};
  return e;
}

// What the outbox keeps of an alert. Times are stored as local DateTime,
// as every date of the database is.
storage::OutboxEntry EntryOf(const alerts::Queued& q) {
  // The created time is carried over as an age: the wall-clock seconds since creation are
  // subtracted from the local now. duration_cast truncates, so an alert created 90.7 s ago is
  // stored as NowPlus(-90).
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(platform::WallClockNow() -
                                                                    q.created);
  return {q.deliveryId, q.receiver, q.event, q.payload, DateTime::NowPlus(-age.count()),
          q.attempts};
}

alerts::Queued QueuedOf(const storage::OutboxEntry& e) {
  // The reverse of EntryOf: the stored age is measured in local time and then taken off the wall
  // clock, so a round trip keeps the age to within a second.
  const int64_t age = SecondsBetween(e.created, DateTime::Now());
  return {e.deliveryId, e.receiver, e.event, e.payload,
          platform::WallClockNow() - std::chrono::seconds(age), e.attempts};
}

// Queues the event in the caller's transaction, so that what the
// transaction remembers as told and the alert that tells it are stored
// together.
void QueueAlert(storage::Store& data, const alerts::Event& event) {
  // Nothing is committed here; the entries become visible only when the caller's transaction
  // commits.
  std::vector<storage::OutboxEntry> entries;
  for (const alerts::Queued& q : alerts::Render(event)) entries.push_back(EntryOf(q));
  storage::QueueInOutbox(data.adc, entries);
}

// The outbox in the server's database, used by the senders under
// RequestLock (each call is short: no delivery happens under it).
class DatabaseOutbox : public alerts::Outbox {
 public:
  // The lock is the request lock the checks pass in, so outbox calls and request handling never
  // use the connection at once.
  DatabaseOutbox(server::Database& database, std::mutex& lock) : database_(database), lock_(lock) {}

  void Add(const std::vector<alerts::Queued>& alerts) override {
    // Converted before the lock is taken, to keep the locked part short; each Add commits its own
    // transaction.
    std::vector<storage::OutboxEntry> entries;
    for (const alerts::Queued& q : alerts) entries.push_back(EntryOf(q));
    const std::lock_guard<std::mutex> lock(lock_);
    storage::Connection& adc = Connection();
    storage::Transaction transaction(adc);
    storage::QueueInOutbox(adc, entries);
    transaction.Commit();
  }
  std::vector<std::string> Trim(const std::string& receiver, size_t keep) override {
    const std::lock_guard<std::mutex> lock(lock_);
    return storage::TrimOutbox(Connection(), receiver, keep);
  }
  std::optional<alerts::Queued> Take(const std::string& receiver,
                                     std::chrono::seconds lease) override {
    const std::lock_guard<std::mutex> lock(lock_);
    // The lease is handed on in whole seconds; no entry due gives nullopt.
    const auto entry = storage::TakeFromOutbox(Connection(), receiver, lease.count());
    if (!entry) return std::nullopt;
    return QueuedOf(*entry);
  }
  void Finish(const alerts::Queued& alert, bool sent, const std::string& reason) override {
    const std::lock_guard<std::mutex> lock(lock_);
    // The outcome is stored as "sent" or "failed" with the reason.
    storage::FinishOutboxEntry(Connection(), EntryOf(alert), sent ? "sent" : "failed", reason);
  }
  void Retry(const alerts::Queued& alert, std::chrono::seconds retryIn,
             const std::string& reason) override {
    const std::lock_guard<std::mutex> lock(lock_);
    storage::RetryOutboxEntry(Connection(), EntryOf(alert), retryIn.count(), reason);
  }

 private:
  storage::Connection& Connection() {
    storage::Store& data = database_.Data();
    // Every outbox call throws when the database is not connected, so the senders see an error
    // rather than a silent loss.
    if (!data.adc.IsOpen()) throw Error("The database is not connected.");
    return data.adc;
  }

  server::Database& database_;
  std::mutex& lock_;
};

// The same name DenialEvent gives its events; the repeat marks of denials are kept under it.
constexpr std::string_view kDenied = "seats.denied";

// The denials of each licence not told yet whose repeat time is over: one
// seats.denied each, with their count, and the licence's mark moved, in one
// transaction (the write lock: one server at a time over one database).
// Denials before the last day are left to the daily summary.
void QueueUntoldDenials(storage::Store& data) {
  // Example with a ten-minute repeat: window 600 s, windowStart ten minutes ago, horizon a day
  // ago; with 1500 minutes the horizon becomes 90000 s back, so it never falls inside the window.
  const int64_t window = int64_t{alerts::CurrentOptions().repeatMinutes} * 60;
  const DateTime now = DateTime::Now();
  const DateTime windowStart = DateTime::NowPlus(-window);
  const DateTime horizon = DateTime::NowPlus(-std::max<int64_t>(window, 86400));
  const auto due = [&](const storage::UntoldDenials& d) {
    const storage::RepeatMark mark = storage::ReadRepeatMark(data.adc, kDenied, d.licenseId);
    // A clock set back ends the window.
    return !(mark.sent && *mark.sent > windowStart && *mark.sent <= now);
  };
  const auto untold = storage::FindUntoldDenials(data.adc, horizon, windowStart);
  // A first pass outside any transaction, so the write lock is only taken when something is due.
  if (std::none_of(untold.begin(), untold.end(), due)) return;
  bool queued = false;
  {
    storage::Transaction transaction(data.adc);
    // Again under the write lock: another server may have told them since.
    for (const auto& d : storage::FindUntoldDenials(data.adc, horizon, windowStart)) {
      if (!due(d)) continue;
      QueueAlert(data, DenialEvent(d.licenseId, d.product, d.count));
      // The mark records this moment and the newest denial counted, in the same transaction as the
      // queued alert.
      storage::WriteRepeatMark(data.adc, kDenied, d.licenseId, now, d.newest);
      queued = true;
    }
    transaction.Commit();
  }
  // Only after the commit, so the senders find the entries stored.
  if (queued) alerts::Wake();
}

}  // namespace

void AlertEvents::NoteSeatsExhausted(int64_t licenseId, const std::string& product,
                                     int64_t seats) {
  // Nothing is counted while alerts are not configured.
  if (!alerts::Configured()) return;
  std::optional<int64_t> count;
  {
    const std::lock_guard<std::mutex> lock(seatsLock_);
    // Only the counting is locked; the alert is emitted after the lock is released.
    count = Due(exhausted_, licenseId);
  }
  if (!count) return;
  alerts::Event e;
  e.name = "seats.exhausted";
  e.severity = alerts::Severity::Warning;
  e.text = "Every seat of " + LicenceName(licenseId, product) + " is taken (" + Id(seats) +
           " seats); the next new computer is denied.";
  e.fields = {Number("licence_id", licenseId), Text("product", product), Number("seats", seats)};
  alerts::Emit(std::move(e));
}

void AlertEvents::NoteDenial(int64_t, const std::string&) {
  // The denial is in DENIALS already: the checks count it from there, so
  // every server over the database tells it once, and one that was killed
  // before telling leaves it to the others.
  if (alerts::Configured()) denialsNoted_ = true;
}

void AlertEvents::NoteServiceHealth(const std::string& failure) {
  if (!alerts::Configured()) return;
  alerts::Event e;
  {
    const std::lock_guard<std::mutex> lock(healthLock_);
    // An empty failure means healthy. Alerts go out only on a change of state; a repeated failure
    // just replaces the remembered reason. Example: fails with "A" at 0 s, with "B" at 30 s,
    // healthy at 60 s: one service.failing naming A, then service.recovered naming B and 60 s.
    if (failure.empty() == failure_.empty()) {
      if (!failure.empty()) failure_ = failure;
      return;
    }
    const auto now = SteadyClock::now();
    if (!failure.empty()) {
      since_ = now;
      episodes_.push_back(now);
      e.name = "service.failing";
      e.severity = alerts::Severity::Critical;
      e.text = "Licence requests fail: database " + failure + ".";
      e.fields = {Text("reason", failure)};
    } else {
      // since_ is set whenever failing begins, and this branch is reached only after that, so it
      // holds a value.
      const auto lasted = std::chrono::duration_cast<std::chrono::seconds>(now - *since_);
      e.name = "service.recovered";
      e.severity = alerts::Severity::Info;
      e.text = "Licence requests are served again (they failed for " +
               std::to_string(lasted.count()) + " s: database " + failure_ + ").";
      e.fields = {Text("reason", failure_), Number("failed_seconds", lasted.count())};
    }
    failure_ = failure;
  }
  alerts::Emit(std::move(e));
}

uint64_t AlertEvents::FailingEpisodesOfLastDay() {
  const std::lock_guard<std::mutex> lock(healthLock_);
  const auto now = SteadyClock::now();
  // Episodes are timed on the steady clock, so moving the wall clock does not change this count;
  // it counts only what this process saw.
  while (!episodes_.empty() && now - episodes_.front() > std::chrono::hours(24))
    episodes_.pop_front();
  return episodes_.size();
}

// Example: 30 gives {30, 7, 1}, 7 gives {7, 1}, 1 gives {1}.
std::vector<int> ExpiryThresholds(int expiryDays) {
  std::vector<int> t = {expiryDays};
  for (int d : {7, 1})
    if (d < expiryDays) t.push_back(d);
  return t;
}

// The smallest threshold whose days still cover the time left. With {30, 7, 1} and five days left
// (432000 s) both 30 and 7 qualify and 7 is returned; with 40 days left none does; a negative time
// left gives 1.
std::optional<int> ReachedThreshold(const std::vector<int>& thresholds, int64_t secondsLeft) {
  std::optional<int> reached;
  for (int t : thresholds)
    if (secondsLeft <= int64_t{t} * 86400 && (!reached || t < *reached)) reached = t;
  return reached;
}

// The fields are counted as plain calendar time with no time zone, so the result is b minus a,
// positive when b is later, and a daylight-saving change between them is not reflected.
int64_t SecondsBetween(const DateTime& a, const DateTime& b) {
  using namespace std::chrono;
  const auto at = [](const DateTime& d) {
    const sys_days day{year{d.year} / month{static_cast<unsigned>(d.month)} /
                       static_cast<unsigned>(d.day)};
    return int64_t{day.time_since_epoch().count()} * 86400 + d.hour * 3600 + d.minute * 60 +
           d.second;
  };
  return at(b) - at(a);
}

std::chrono::system_clock::time_point NextDailyMoment(std::chrono::system_clock::time_point now,
                                                      int minuteOfDay) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const std::tm tm = platform::LocalTime(t);
  // Seconds past local midnight; fractions of a second were dropped by to_time_t.
  const int64_t sinceMidnight = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  int64_t delta = int64_t{minuteOfDay} * 60 - sinceMidnight;
  // A moment equal to now or already past goes to the next day. With 420 (07:00): at 06:59:30 the
  // delta is 30 s, at 07:00:00 it is 86400.
  if (delta <= 0) delta += 86400;
  return std::chrono::system_clock::from_time_t(t + delta);
}

AlertChecks::AlertChecks(server::Database& database, std::mutex& requestLock,
                         std::function<std::string()> writeFailure,
                         std::shared_ptr<AlertEvents> events)
    : database_(database),
      requestLock_(requestLock),
      writeFailure_(std::move(writeFailure)),
      events_(std::move(events)) {
  // The outbox is installed before the thread starts; the thread uses members already set by the
  // initializers.
  alerts::UseOutbox(std::make_shared<DatabaseOutbox>(database, requestLock));
  thread_ = std::thread([this] { Run(); });
}

AlertChecks::~AlertChecks() { Stop(); }

void AlertChecks::Stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Set under mutex_ so the predicate of the thread's wait sees it; Stop may be called again, as
    // the destructor does, since a joined thread is no longer joinable.
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void AlertChecks::Run() {
  // Checked once a second against the wall clock, so a clock moved on (a
  // test's, or the system's after a suspend) brings the hourly check and the
  // summary when they are due, not a sleep's length later.
  using namespace std::chrono;
  // Read once when the thread starts; the summary time does not follow later option changes.
  const auto summaryMinute = alerts::CurrentOptions().dailySummaryMinute;
  std::optional<system_clock::time_point> nextCheck;  // none yet: now
  std::optional<SteadyClock::time_point> checkedAt;
  std::optional<system_clock::time_point> nextSummary;
  if (summaryMinute) nextSummary = NextDailyMoment(platform::WallClockNow(), *summaryMinute);
  std::optional<SteadyClock::time_point> probedAt;
  std::optional<SteadyClock::time_point> deniedAt;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (wake_.wait_for(lock, seconds(1), [this] { return stopping_; })) return;
    }
    const auto wall = platform::WallClockNow();
    const auto steady = SteadyClock::now();
    // The steady clock also brings the check after an hour, so a wall clock set far back cannot
    // hold it off; checkedAt is always set together with nextCheck, so it holds a value when
    // dereferenced.
    const bool checkDue = !nextCheck || wall >= *nextCheck || steady - *checkedAt >= hours(1);
    const bool summaryDue = nextSummary && wall >= *nextSummary;
    const bool probeDue = !probedAt || steady - *probedAt >= seconds(30);
    // Denials: at once after one here; every few seconds for those other
    // servers recorded, a killed one left, and those held back within the
    // repeat time, which go out once it is over.
    const bool denialsDue = events_->TakeDenialNote() || !deniedAt ||
                            steady - *deniedAt >= seconds(5);
    // Nothing due: no lock is taken this second.
    if (!checkDue && !summaryDue && !probeDue && !denialsDue) continue;
    // Held for all the work of this second, so requests and checks never share the database at
    // once.
    const std::lock_guard<std::mutex> lock(requestLock_);
    if (probeDue) {
      probedAt = steady;
      try {
        // The probe runs even without a connection; its errors are dropped and it is tried again
        // in 30 s.
        events_->NoteServiceHealth(database_.CheckDatabase(writeFailure_));
      } catch (...) {
      }
    }
    storage::Store* data = nullptr;
    try {
      data = &database_.Data();
      if (!data->adc.IsOpen()) data = nullptr;
    } catch (...) {
      // No database now: the checks wait for it (the probe tells).
    }
    // Without a database the denials, the check and the summary wait, and their due times stay
    // unchanged.
    if (!data) continue;
    if (denialsDue) {
      deniedAt = steady;
      try {
        QueueUntoldDenials(*data);
      } catch (...) {
        events_->NoteDenialAgain();  // tried again at the next second
      }
    }
    if (checkDue) {
      bool done = false;
      try {
        done = CheckLicences(*data);
      } catch (...) {
      }
      // A check that failed is tried again in a minute.
      nextCheck = wall + (done ? hours(1) : minutes(1));
      // After a failure the steady mark is set 59 minutes back, so the steady test also brings the
      // retry after one minute.
      checkedAt = steady - (done ? seconds(0) : minutes(59));
    }
    if (summaryDue) {
      // Moved on before sending, so a summary that throws is not tried again until the next day.
      nextSummary = NextDailyMoment(wall, *summaryMinute);
      try {
        SendSummary(*data);
      } catch (...) {
      }
    }
  }
}

bool AlertChecks::CheckLicences(storage::Store& data) {
  const alerts::Options& o = alerts::CurrentOptions();
  const DateTime now = DateTime::Now();
  const auto thresholds = ExpiryThresholds(o.expiryDays);
  bool queued = false;
  {
    // Both loops, their ALERTS_SENT rows and the pruning share this one transaction.
    storage::Transaction transaction(data.adc);
    for (const EndingLicence& l :
         LicencesEnding(data, now, DateTime::NowPlus(int64_t{o.expiryDays} * 86400))) {
      const int64_t left = SecondsBetween(now, l.validTo);
      const auto reached = ReachedThreshold(thresholds, left);
      if (!reached || AlreadySent(data, "licence.expiring", l.id, *reached, l.validTo)) continue;
      RememberSent(data, "licence.expiring", l.id, *reached, l.validTo);
      // Rounded up: 90000 s left gives 2 days, 86400 s gives 1.
      const int64_t days = (left + 86399) / 86400;
      alerts::Event e;
      e.name = "licence.expiring";
      // Critical from the 7-day threshold down, a warning above it.
      e.severity = *reached <= 7 ? alerts::Severity::Critical : alerts::Severity::Warning;
      e.text = "Licence " + Id(l.id) + " (product " + audit::Quote(l.product) +
               (l.registration.empty() ? "" : " for " + audit::Quote(l.registration)) +
               ") expires within " + std::to_string(days) + (days == 1 ? " day" : " days") +
               ", on " + l.validTo.ToStorage().substr(0, 16) + ".";
      e.fields = LicenceFields(l);
      e.fields.push_back(Number("days_left", days));
      e.fields.push_back(Number("threshold_days", *reached));
      QueueAlert(data, e);
      queued = true;
    }
    // Expired within the last 30 days after a hand-out in its last 30 days:
    // client installations were using it, and now get none.
    for (const EndingLicence& l : LicencesEnding(data, ShiftDays(now, -30), now)) {
      // Both bounds are inclusive, so a licence ending exactly now is skipped here; expired alerts
      // are kept under threshold 0.
      if (l.validTo >= now || AlreadySent(data, "licence.expired", l.id, 0, l.validTo)) continue;
      const int64_t used = data.adc.QueryInt(
          storage::Sql({"select count(*) from ", tbl::kHandOuts, " where ", col::kLicenseId,
                        "=? and ", col::kRequestDate, ">=?"}),
          {l.id, ShiftDays(l.validTo, -30).ToStorage()});
      // An unused licence is not remembered, so it is looked at again at each check while it stays
      // in the 30-day window.
      if (used == 0) continue;
      RememberSent(data, "licence.expired", l.id, 0, l.validTo);
      alerts::Event e;
      e.name = "licence.expired";
      e.severity = alerts::Severity::Critical;
      e.text = "Licence " + Id(l.id) + " (product " + audit::Quote(l.product) +
               (l.registration.empty() ? "" : " for " + audit::Quote(l.registration)) +
               ") expired on " + l.validTo.ToStorage().substr(0, 16) + "; it was handed out " +
               std::to_string(used) + " times in its last 30 days.";
      e.fields = LicenceFields(l);
      e.fields.push_back(Number("handouts_last_30_days", used));
      QueueAlert(data, e);
      queued = true;
    }
    // What was delivered or given up a month ago has served its purpose.
    storage::PruneOutbox(data.adc, ShiftDays(now, -30));
    transaction.Commit();
  }
  // Remembered as told and queued in one commit: a failed commit queues
  // nothing and the next check tries again; a server stopped or killed
  // before the delivery leaves them queued for whichever server runs next.
  if (queued) alerts::Wake();
  // Reached only when nothing threw; an exception goes to Run, which tries again in a minute.
  return true;
}

void AlertChecks::SendSummary(storage::Store& data) {
  const alerts::Options& o = alerts::CurrentOptions();
  const DateTime now = DateTime::Now();
  std::string details;
  // The same window CheckLicences uses; the summary only reads and opens no transaction.
  const auto ending = LicencesEnding(data, now, DateTime::NowPlus(int64_t{o.expiryDays} * 86400));
  details += "Licences expiring within " + std::to_string(o.expiryDays) + " days: " +
             std::to_string(ending.size()) + "\n";
  for (const EndingLicence& l : ending)
    details += "  licence " + Id(l.id) + " " + audit::Quote(l.product) +
               (l.registration.empty() ? "" : " for " + audit::Quote(l.registration)) +
               ": valid to " + l.validTo.ToStorage().substr(0, 16) + "\n";

  // Capped licences with nine in ten of their seats held or more.
  std::vector<std::string> nearlyFull;
  {
    storage::Dataset ds(data.adc, storage::LicenseSeatsTable(),
                        "select * from LICENSE_SEATS where SEATS>0");
    ds.Open();
    for (ds.First(); !ds.IsEmpty() && !ds.Eof(); ds.Next()) {
      const int64_t id = ds.AsInt(col::kLicenseId), seats = ds.AsInt("SEATS");
      const int64_t held = data.CountSeatHolders(id, LeaseStart(LeaseDaysOf(ds)).ToStorage());
      // Integer test for 90 %: with 10 seats, 9 held gives 90 >= 90 and is listed, 8 held gives 80
      // and is not.
      if (held * 10 >= seats * 9)
        nearlyFull.push_back("  licence " + Id(id) + ": " + Id(held) + " of " + Id(seats) +
                             " seats in use\n");
    }
  }
  details += "Licences near their seat count (90 % or more): " +
             std::to_string(nearlyFull.size()) + "\n";
  for (const auto& line : nearlyFull) details += line;

  // Keyed by licence id, so the lines come out in id order; the product kept is that of the last
  // row read.
  std::map<int64_t, std::pair<std::string, int64_t>> denials;
  {
    storage::Dataset ds(data.adc, storage::DenialsTable(),
                        "select * from DENIALS where DENIAL_DATE>=:since");
    ds.BindDateTime(1, DateTime::NowPlus(-86400));
    ds.Open();
    for (ds.First(); !ds.IsEmpty() && !ds.Eof(); ds.Next()) {
      auto& d = denials[ds.AsInt(col::kLicenseId)];
      d.first = ds.AsText(col::kProductName);
      ++d.second;
    }
  }
  int64_t denied = 0;
  for (const auto& [id, d] : denials) denied += d.second;
  details += "Denials in the last day: " + std::to_string(denied) + "\n";
  for (const auto& [id, d] : denials)
    details += "  licence " + Id(id) + " " + audit::Quote(d.first) + ": " + Id(d.second) + "\n";

  // Failing episodes are those this process saw; undelivered alerts come from the alert library's
  // own count.
  const uint64_t failing = events_->FailingEpisodesOfLastDay();
  const uint64_t undelivered = alerts::FailuresOfLastDay();
  details += "Times licence requests began to fail in the last day: " + std::to_string(failing) +
             "\nAlerts that could not be delivered in the last day: " +
             std::to_string(undelivered) + "\n";

  alerts::Event e;
  e.name = "summary.daily";
  e.severity = alerts::Severity::Info;
  e.mailOnly = true;
  // The one-line text repeats the four counts that also go into the fields.
  e.text = "Daily summary: " + std::to_string(ending.size()) + " licences expiring, " +
           std::to_string(nearlyFull.size()) + " near their seat count, " +
           std::to_string(denied) + " denials, " + std::to_string(failing) + " failures";
  e.details = std::move(details);
  e.fields = {Number("expiring", static_cast<int64_t>(ending.size())),
              Number("seats_near_exhaustion", static_cast<int64_t>(nearlyFull.size())),
              Number("denials", denied), Number("failures", static_cast<int64_t>(failing))};
  alerts::Emit(std::move(e));
}

}  // namespace ls::licensing
