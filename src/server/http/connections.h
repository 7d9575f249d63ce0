#pragma once
// Which connections are open, per client address, which of them are kept
// alive and idle (waiting for their next request), and which are still
// receiving their request, oldest first. The listener asks it whether a new
// connection may come in and, when descriptors run short, which ones to
// close: idle ones first, then the request that has been arriving longest
// (slow clients that never finish their header would otherwise hold every
// descriptor until their time-out). Internal to src/server/http; no Beast
// types, so it is tested on its own.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/metrics.h"

namespace ls::server::http_detail {

// A connection as the table sees it while it is idle or receiving a request.
class IdleConnection {
 public:
  virtual ~IdleConnection() = default;
  // Called on any thread, never under the table's lock: on its own thread,
  // the connection closes if it still holds this mark (and marks its slot
  // shed first), or else calls ConnectionTable::ShedDeclined().
  virtual void Shed(std::uint64_t mark, metrics::IdleClose reason) = 0;
};

class ConnectionTable {
 public:
  // A request is shed only once it has been arriving this long: a normal
  // client's arrives within milliseconds.
  static constexpr std::chrono::milliseconds kIncompleteGrace{1000};

  // maxPerAddress: connections one address may hold (0: no cap). budget:
  // connections in all, what the descriptor limit leaves (0: none known).
  ConnectionTable(std::size_t maxPerAddress, std::size_t budget,
                  std::chrono::milliseconds incompleteGrace = kIncompleteGrace)
      : maxPerAddress_(maxPerAddress), budget_(budget), incompleteGrace_(incompleteGrace) {}
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // One admitted connection; gives its place back when destroyed.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept { *this = std::move(other); }
    Slot& operator=(Slot&& other) noexcept;
    ~Slot() { Release(); }
    const std::string& Address() const { return address_; }
    // The connection closes because the table shed it: the shed is under
    // way until this slot is given back.
    void MarkShed() { shed_ = true; }

   private:
    friend class ConnectionTable;
    Slot(ConnectionTable* table, std::string address)
        : table_(table), address_(std::move(address)) {}
    void Release();
    ConnectionTable* table_ = nullptr;
    std::string address_;
    bool shed_ = false;
  };

  // Admits a new connection from address. At the cap the oldest idle
  // connection of the same address gives way (it is shed); with none idle
  // the new one is refused (nullopt).
  std::optional<Slot> Admit(const std::string& address);

  enum class Room {
    Free,      // accept
    Shedding,  // idle connections are being closed: try again very soon
    Full,      // nothing idle to close: wait until connections end
  };
  // Whether the listener may accept now. At the budget, or after an accept
  // failed for want of descriptors (descriptorsShort), the oldest idle
  // connection is shed, or with none idle the oldest incomplete request
  // (arriving for longer than the grace), unless sheds already under way
  // will make the room.
  Room MakeRoom(bool descriptorsShort);

  // Marks a connection idle until Unmark; returns the mark (never 0).
  // replacing: the connection's mark so far, forgotten in the same step.
  std::uint64_t MarkIdle(const std::string& address, std::weak_ptr<IdleConnection> connection,
                         std::uint64_t replacing = 0);
  // Marks a connection that is receiving a request (its header or body, or
  // a TLS handshake) until Unmark; the same otherwise.
  std::uint64_t MarkIncomplete(std::weak_ptr<IdleConnection> connection,
                               std::uint64_t replacing = 0);
  // The connection is busy again, or gone. Unknown marks are ignored.
  void Unmark(std::uint64_t mark);
  // A shed found its connection busy again: it stays open.
  void ShedDeclined();

  // A new budget, when the descriptor limit has changed under the running
  // process.
  void SetBudget(std::size_t budget);

  std::size_t Open() const;
  std::size_t MaxPerAddress() const { return maxPerAddress_; }

 private:
  struct Address {
    std::size_t open = 0;
    std::set<std::uint64_t> idle;  // marks, oldest first
  };
  // A map: its iterators stay valid while other entries come and go.
  using Addresses = std::map<std::string, Address, std::less<>>;
  struct Idle {
    std::weak_ptr<IdleConnection> connection;
    Addresses::iterator address;
  };
  struct Incomplete {
    std::weak_ptr<IdleConnection> connection;
    std::chrono::steady_clock::time_point since;
  };
  struct Victim {
    std::shared_ptr<IdleConnection> connection;
    std::uint64_t mark = 0;
  };

  // Under the lock: removes the entry of mark from both orders.
  void Forget(std::map<std::uint64_t, Idle>::iterator it);
  // Under the lock: forgets mark, idle or incomplete (0 or unknown: nothing).
  void ForgetMark(std::uint64_t mark);
  // Under the lock: the oldest idle connection still alive (of one address,
  // or of all), taken out of the table and counted as a shed under way.
  std::optional<Victim> TakeOldest(Address* of);
  // Under the lock: the same for the oldest incomplete request past the grace.
  std::optional<Victim> TakeOldestIncomplete();
  void Release(const std::string& address, bool shed);
  void DropIfUnused(Addresses::iterator it);

  const std::size_t maxPerAddress_;
  std::size_t budget_;
  const std::chrono::milliseconds incompleteGrace_;
  mutable std::mutex mutex_;
  Addresses addresses_;
  std::map<std::uint64_t, Idle> idle_;  // by mark: oldest first
  std::map<std::uint64_t, Incomplete> incomplete_;  // the same
  std::uint64_t nextMark_ = 1;
  std::size_t open_ = 0;
  std::size_t shedPending_ = 0;
};

}  // namespace ls::server::http_detail
