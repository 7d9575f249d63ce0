#pragma once
// Group commit for the licence endpoint. A durable commit (WAL,
// synchronous=FULL) costs about as much as the rest of a request several
// times over, so the requests that arrive while one commit is in progress
// are recorded together in the next transaction, each in its own savepoint:
// one sync for the whole group, and a request that fails rolls back alone.
// A reply leaves only after the commit that holds its hand-out returned.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/settings.h"
#include "licensing/get_license.h"
#include "licensing/reply_cache.h"

namespace ls {
namespace storage {
class Store;
}

class GroupCommit {
 public:
  // The encoded reply of a hand-out; nullopt for the empty reply (refused,
  // nothing found, or failed).
  using Done = std::function<void(std::optional<std::string> encoded)>;

  struct Options {
    // How long the first request of a group may wait for others to join it
    // when the previous group had company (and never longer than a quarter
    // of the previous group's commit); a lone request never waits.
    std::chrono::microseconds maxWait{2000};
    size_t maxGroup = 512;  // requests in one transaction at most
    // Denials older than this many days are deleted, once an hour.
    int denialsKeepDays = 400;
  };
  // The [licence] group settings and [licensing] denials_keep_days.
  static Options OptionsOf(const settings::Licence& licence, const settings::Licensing& licensing);

  // data gives the store; it is called with `lock` (RequestLock) held, which
  // every group holds for its database work. alerts hears of the seats and
  // failures the groups meet (null: nobody).
  GroupCommit(std::function<storage::Store&()> data, std::mutex& lock, Options options,
              std::shared_ptr<licensing::AlertEvents> alerts = nullptr);
  // With the default options (an Options default argument would need the
  // class complete).
  GroupCommit(std::function<storage::Store&()> data, std::mutex& lock)
      : GroupCommit(std::move(data), lock, Options()) {}
  ~GroupCommit();
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Queues the request; done is called once, on the committer's thread,
  // after the group's commit returned. Once Stop began nothing is queued and
  // done is never called: false, and the caller closes the request's
  // connection without a reply, so that its client asks again (the empty
  // reply would tell a seat holder it has no licence).
  [[nodiscard]] bool Submit(LicenceRequest request, Done done);
  // Records what is queued, then ends the thread; later requests are not
  // taken (Submit).
  void Stop();

  // Why the latest group stored nothing: "" while groups commit, else the
  // word of its failure ("disk full", "locked", "cannot be written"). When
  // no group came for 5 s since, tries a small write instead (at most once
  // a second), so that the state clears once the database takes writes
  // again even when no client asks (a balancer that checks /health sends
  // none meanwhile). Call with `lock` held.
  std::string Failure();

  struct Stats {
    uint64_t groups = 0, requests = 0, largestGroup = 0;
  };
  Stats GetStats() const;

  // Drops the licence's encoded reply (its row was saved or deleted). Any
  // thread.
  void DropReply(int64_t licenseId) { replies_.Drop(licenseId); }

 private:
  struct Pending {
    LicenceRequest request;
    Done done;
  };
  void Run();
  void Record(std::vector<Pending>& group);
  // After a group (seatsChanged: it took, renewed or denied a seat) and once
  // a minute when idle: the seat figures of /metrics again (at most once a
  // second, at least once a minute), and once an hour the purge of old
  // denials. Takes `lock`; failures wait for the next time.
  void Housekeep(bool seatsChanged);
  // The group's writes in one transaction; results[i], details[i] and
  // failed[i] for every request.
  void Transact(storage::Store& store, std::vector<Pending>& group,
                std::vector<std::optional<HandOut>>& results, std::vector<RecordDetails>& details,
                std::vector<bool>& failed);

  std::function<storage::Store&()> data_;
  std::mutex& lock_;
  const Options options_;

  mutable std::mutex queueLock_;
  std::condition_variable wake_;
  std::deque<Pending> queue_;
  bool stopping_ = false;
  bool stopped_ = false;
  size_t lastGroup_ = 0;
  std::chrono::microseconds lastCommit_{0};  // how long the last COMMIT took
  Stats stats_;

  // The encoded replies, per licence; emptied when another program may
  // have changed the data (dataVersion_).
  ReplyCache replies_;
  std::shared_ptr<licensing::AlertEvents> alerts_;
  // Where the requests' events go (alerts_ among them).
  RequestEvents events_;
  std::optional<int64_t> dataVersion_;
  uint64_t dataGeneration_ = 0;  // the connection dataVersion_ is of
  // The latest group's failure (see Failure); under queueLock_.
  std::string failure_;
  std::chrono::steady_clock::time_point failedAt_{}, lastProbe_{};
  std::string groupFailure_;  // the word of the group's latest failure
  // When Housekeep last did each (committer thread only).
  std::optional<std::chrono::steady_clock::time_point> figuresAt_, purgedAt_;
  std::thread thread_;
};

}  // namespace ls
