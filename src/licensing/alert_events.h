#pragma once
// The events of licences, seats and the service that become alerts
// (support/alerts sends them): the seat and failure events as the group
// commit sees them, and a background check of expiring and expired licences
// at start-up and hourly, with the daily summary by mail.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "storage/database.h"

namespace ls::server {
class Database;
}

namespace ls::licensing {

// What the seat and failure events remember between requests: when each
// licence was last told full, whether a denial waits for the checks, and
// whether licence requests fail now. The composition root makes one and
// hands it to the licence endpoint (whose group commit notes the requests)
// and to the checks. Any thread; nothing is noted while alerts go nowhere.
class AlertEvents {
 public:
  // A request took the last free seat of a licence: seats.exhausted, at
  // most once per licence per [alerts] repeat_minutes of this server.
  void NoteSeatsExhausted(int64_t licenseId, const std::string& product, int64_t seats);
  // A request was denied (its DENIALS row committed): the checks then tell
  // seats.denied, at most once per licence per repeat_minutes over every
  // server of the database (ALERT_REPEAT), with the denials counted since
  // the last one told; those held back go out once the repeat time is over.
  void NoteDenial(int64_t licenseId, const std::string& product);
  // What licence requests find now: "" when they are served, else why they
  // fail ("disk full", "missing"). A change from "" sends service.failing,
  // back to "" service.recovered.
  void NoteServiceHealth(const std::string& failure);

  // For the checks: whether a denial was noted since they last asked (the
  // note is taken), and a note put back for the next look.
  bool TakeDenialNote() { return denialsNoted_.exchange(false); }
  void NoteDenialAgain() { denialsNoted_ = true; }
  // How many times licence requests began to fail in the last day.
  uint64_t FailingEpisodesOfLastDay();

 private:
  // One licence's repeat window, and what it held back. On the wall clock,
  // which tests move; a clock set back ends the window.
  using WallClock = std::chrono::system_clock;
  struct Repeat {
    std::optional<WallClock::time_point> sent;
    int64_t pending = 0;
  };
  std::mutex seatsLock_;
  std::map<int64_t, Repeat> exhausted_;  // under seatsLock_
  std::atomic<bool> denialsNoted_{false};

  using SteadyClock = std::chrono::steady_clock;
  std::mutex healthLock_;
  // Under healthLock_: the current failure, since when, and the starts of
  // failing in the last day.
  std::string failure_;
  std::optional<SteadyClock::time_point> since_;
  std::deque<SteadyClock::time_point> episodes_;
};

// The expiry thresholds in days, largest first: expiry_days, 7 and 1 (those
// not above expiry_days).
std::vector<int> ExpiryThresholds(int expiryDays);
// The threshold a licence that ends in secondsLeft has reached: the smallest
// threshold of at least that many days; nullopt when it is further away.
std::optional<int> ReachedThreshold(const std::vector<int>& thresholds, int64_t secondsLeft);
// Seconds from a to b (local times, as stored).
int64_t SecondsBetween(const storage::DateTime& a, const storage::DateTime& b);
// The next moment after `now` at minute `minuteOfDay` of the local day.
std::chrono::system_clock::time_point NextDailyMoment(std::chrono::system_clock::time_point now,
                                                      int minuteOfDay);

// The licence checks and the daily summary, on a thread of their own. Made
// only when alerts are configured.
class AlertChecks {
 public:
  // writeFailure: the licence endpoint's view of its latest writes, asked
  // with the health probe (both under requestLock); events: the endpoint's
  // seat and failure events, which the checks tell and count.
  AlertChecks(server::Database& database, std::mutex& requestLock,
              std::function<std::string()> writeFailure, std::shared_ptr<AlertEvents> events);
  ~AlertChecks();
  AlertChecks(const AlertChecks&) = delete;
  AlertChecks& operator=(const AlertChecks&) = delete;
  void Stop();

 private:
  void Run();
  bool CheckLicences(storage::Store& data);
  void SendSummary(storage::Store& data);

  server::Database& database_;
  std::mutex& requestLock_;
  std::function<std::string()> writeFailure_;
  std::shared_ptr<AlertEvents> events_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace ls::licensing
