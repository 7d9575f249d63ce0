#include "licensing/group_commit.h"

#include <algorithm>

#include "licensing/alert_events.h"
#include "licensing/reply_cache.h"
#include "licensing/seats.h"
#include "storage/database.h"
#include "base/metrics.h"
#include "support/settings.h"

namespace ls {
namespace {
// The monitoring word of the exception being handled.
std::string CurrentFailureWord() {
  try {
    throw;
  } catch (const std::exception& e) {
    return storage::FailureWord(e);
  } catch (...) {
    return "cannot be written";
  }
}
}  // namespace

GroupCommit::Options GroupCommit::OptionsOf(const settings::Licence& licence,
                                            const settings::Licensing& licensing) {
  Options o;
  o.maxWait = std::chrono::microseconds(licence.groupWaitUs);
  o.maxGroup = static_cast<size_t>(licence.groupSize);
  o.denialsKeepDays = licensing.denialsKeepDays;
  return o;
}

GroupCommit::GroupCommit(std::function<storage::Store&()> data, std::mutex& lock, Options options,
                         std::shared_ptr<licensing::AlertEvents> alerts)
    : data_(std::move(data)), lock_(lock), options_(options), alerts_(std::move(alerts)) {
  events_.alerts = alerts_.get();
  thread_ = std::thread([this] { Run(); });
}

GroupCommit::~GroupCommit() { Stop(); }

bool GroupCommit::Submit(LicenceRequest request, Done done) {
  const std::lock_guard<std::mutex> guard(queueLock_);
  if (stopping_) return false;
  queue_.push_back(Pending{std::move(request), std::move(done)});
  wake_.notify_one();
  return true;
}

void GroupCommit::Stop() {
  {
    const std::lock_guard<std::mutex> guard(queueLock_);
    if (stopped_) return;
    stopping_ = true;
    stopped_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

GroupCommit::Stats GroupCommit::GetStats() const {
  const std::lock_guard<std::mutex> guard(queueLock_);
  return stats_;
}

void GroupCommit::Run() {
  std::vector<Pending> group;
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(queueLock_);
      if (!wake_.wait_for(lk, std::chrono::minutes(1),
                          [this] { return stopping_ || !queue_.empty(); })) {
        // Idle: leases end and denials age all the same.
        lk.unlock();
        Housekeep(false);
        continue;
      }
      if (queue_.empty()) return;  // stopping, and everything is answered
      // Under load the requests of the group before come back together
      // (their clients got their replies at once); waiting a little for
      // them makes one sync serve them all. A lone request has no company to
      // wait for: the previous group had one request, so it goes at once.
      // The wait is worth it only while it is short beside the sync it
      // saves: at most a quarter of the previous group's commit, so that on
      // a fast disk the requests do not queue behind an idle committer.
      const auto wait = std::min(options_.maxWait, lastCommit_ / 4);
      if (lastGroup_ > 1 && queue_.size() < lastGroup_ && !stopping_ && wait.count() > 0) {
        const size_t want = std::min(lastGroup_, options_.maxGroup);
        wake_.wait_for(lk, wait, [this, want] { return stopping_ || queue_.size() >= want; });
      }
      const size_t n = std::min(queue_.size(), options_.maxGroup);
      group.clear();
      for (size_t i = 0; i < n; ++i) {
        group.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      lastGroup_ = n;
      ++stats_.groups;
      stats_.requests += n;
      stats_.largestGroup = std::max<uint64_t>(stats_.largestGroup, n);
    }
    Record(group);
  }
}

void GroupCommit::Record(std::vector<Pending>& group) {
  std::vector<std::optional<HandOut>> results(group.size());
  std::vector<RecordDetails> details(group.size());
  std::vector<bool> failed(group.size(), false);
  {
    const std::lock_guard<std::mutex> guard(lock_);
    groupFailure_.clear();
    try {
      Transact(data_(), group, results, details, failed);
    } catch (...) {
      // No connection, BEGIN or COMMIT failed: nothing of the group is
      // stored, so no request of it gets a licence.
      for (auto& r : results) r.reset();
      failed.assign(group.size(), true);
      groupFailure_ = CurrentFailureWord();
      LogLicenceFailure(&group.front().request, events_);
    }
  }
  // A group of which every request failed tells that the database takes
  // no writes now; one stored request tells that it does.
  const bool allFailed = std::find(failed.begin(), failed.end(), false) == failed.end();
  {
    const std::lock_guard<std::mutex> guard(queueLock_);
    failure_ = allFailed ? groupFailure_ : std::string();
    if (allFailed) failedAt_ = std::chrono::steady_clock::now();
  }
  // The alerts hear of a change (service.failing, service.recovered).
  if (events_.alerts)
    events_.alerts->NoteServiceHealth(
        allFailed ? (groupFailure_.empty() ? std::string("cannot be written") : groupFailure_)
                  : std::string());
  // Committed: the metrics and the audit of what is now stored. A hand-out
  // counts as served once its reply is made.
  for (size_t i = 0; i < group.size(); ++i) {
    if (failed[i]) {
      metrics::CountLicenceRequest(metrics::LicenceOutcome::Failed);
    } else {
      NoteRecordedRequest(group[i].request, details[i], results[i].has_value(), events_);
    }
  }
  // Only now, after the commit returned, may a reply leave. The encoding
  // (a cache hit, nearly always) runs outside RequestLock.
  for (size_t i = 0; i < group.size(); ++i) {
    std::optional<std::string> encoded;
    if (results[i]) {
      try {
        encoded = replies_.Encode(results[i]->licenseId, results[i]->reply);
      } catch (...) {
        // Out of memory: the hand-out is stored, the client gets nothing, as
        // with any failure after the commit.
        metrics::CountLicenceRequest(metrics::LicenceOutcome::Failed);
        LogLicenceFailure(&group[i].request, events_);
      }
    }
    try {
      group[i].done(std::move(encoded));
    } catch (...) {
    }
  }
  bool seatsChanged = false;
  for (const auto& d : details) seatsChanged = seatsChanged || d.seatTaken || d.denied;
  Housekeep(seatsChanged);
}

void GroupCommit::Housekeep(bool seatsChanged) {
  const auto now = std::chrono::steady_clock::now();
  const bool figures = !figuresAt_ || now - *figuresAt_ >= std::chrono::minutes(1) ||
                       (seatsChanged && now - *figuresAt_ >= std::chrono::seconds(1));
  const bool purge = !purgedAt_ || now - *purgedAt_ >= std::chrono::hours(1);
  if (!figures && !purge) return;
  const std::lock_guard<std::mutex> guard(lock_);
  try {
    storage::Store& store = data_();
    if (!store.adc.IsOpen()) return;
    if (figures) {
      figuresAt_ = now;
      RefreshSeatFigures(store);
    }
    if (purge) {
      purgedAt_ = now;
      store.PurgeDenials(storage::DateTime::NowPlus(-int64_t{options_.denialsKeepDays} * 86400));
      store.PurgeLapsedSeats();
    }
  } catch (...) {
    // The figures stay as they were; the purge runs again in an hour.
  }
}

void GroupCommit::Transact(storage::Store& store, std::vector<Pending>& group,
                           std::vector<std::optional<HandOut>>& results,
                           std::vector<RecordDetails>& details, std::vector<bool>& failed) {
  for (;;) {
    storage::Transaction transaction(store.adc);
    // Another program wrote since the last group: give its rows their keys
    // and forget the cached replies (they are checked against the row
    // anyway; this only frees what cannot be used any more).
    const int64_t version = store.adc.DataVersion();
    if (!dataVersion_ || *dataVersion_ != version || dataGeneration_ != store.adc.Generation()) {
      if (dataVersion_) replies_.Clear();
      store.adc.FillMissingKeys();
      dataVersion_ = version;
      dataGeneration_ = store.adc.Generation();
    }
    bool lost = false;
    for (size_t i = 0; i < group.size(); ++i) {
      results[i].reset();
      if (failed[i]) continue;
      try {
        // A savepoint inside this transaction: a failure rolls back this
        // request's writes only.
        results[i] = RecordLicenceRequest(store, group[i].request, &details[i]);
      } catch (...) {
        failed[i] = true;
        groupFailure_ = CurrentFailureWord();
        LogLicenceFailure(&group[i].request, events_);
        // Some failures (a full disk, an I/O error) make SQLite roll back
        // the whole transaction, the earlier requests' writes with it: run
        // the group again without the failed request.
        if (!store.adc.InTransaction()) {
          lost = true;
          break;
        }
      }
    }
    if (lost) continue;
    const auto committing = std::chrono::steady_clock::now();
    transaction.Commit();
    // The commit counts only if it went into the file at the database's
    // path: another program may have removed or replaced the file (or its
    // -wal) while the group ran. A replaced file is left and the group
    // recorded again in the file now there; a removed one fails the group.
    if (const auto change = store.adc.CheckFile();
        change != storage::Connection::FileChange::None && !store.adc.FollowPath(change)) {
      continue;
    }
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - committing);
    const std::lock_guard<std::mutex> guard(queueLock_);
    lastCommit_ = took;
    return;
  }
}

std::string GroupCommit::Failure() {
  {
    const std::lock_guard<std::mutex> guard(queueLock_);
    // While groups fail, they tell; the small write stands in only once
    // none came for a while (it may succeed where a group's larger one
    // would not, and a group that fails again sets the state again).
    const auto now = std::chrono::steady_clock::now();
    if (failure_.empty() || now - failedAt_ < std::chrono::seconds(5) ||
        now - lastProbe_ < std::chrono::seconds(1))
      return failure_;
    lastProbe_ = now;
  }
  std::string word;
  try {
    // A write that changes nothing, committed as a group's would be.
    storage::Store& store = data_();
    storage::Transaction transaction(store.adc);
    store.adc.Execute("UPDATE ID_GENERATOR SET ID = ID WHERE ID_TYPE = 10000");
    transaction.Commit();
  } catch (...) {
    word = CurrentFailureWord();
  }
  const std::lock_guard<std::mutex> guard(queueLock_);
  failure_ = word;
  return failure_;
}

}  // namespace ls
