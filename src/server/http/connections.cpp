/*
 * Counts open connections per client address and in all, and keeps two queues ordered by mark:
 * idle kept-alive connections, and connections still receiving a request. Victims to shed are
 * chosen from these queues. Admit and MakeRoom decide under one mutex, take the victim out of the
 * table, count it in shedPending_, and call its Shed only after the lock is dropped. A Slot from
 * Admit gives its counts back when destroyed; a slot marked shed also lowers shedPending_, as
 * ShedDeclined does. Marks come from one counter starting at 1, so key order is age order.
 */
#include "server/http/connections.h"

#include <utility>

namespace ls::server::http_detail {

// The target's own slot is given back first; other is left without a table, so its destructor
// releases nothing.
ConnectionTable::Slot& ConnectionTable::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    Release();
    table_ = std::exchange(other.table_, nullptr);
    address_ = std::move(other.address_);
    shed_ = std::exchange(other.shed_, false);
  }
  return *this;
}

void ConnectionTable::Slot::Release() {
  // table_ is cleared before the call, so a second Release, or the destructor after a move, cannot
  // count the connection out twice.
  if (table_) std::exchange(table_, nullptr)->Release(address_, shed_);
}

std::optional<ConnectionTable::Slot> ConnectionTable::Admit(const std::string& address) {
  std::optional<Victim> victim;
  {
    std::lock_guard lock(mutex_);
    auto it = addresses_.try_emplace(address).first;
    // The new connection is counted before its victim closes. With a cap of 2, 2 open and one of
    // them idle, the address holds 3 until the shed slot is released.
    if (maxPerAddress_ != 0 && it->second.open >= maxPerAddress_) {
      victim = TakeOldest(&it->second);
      if (!victim) return std::nullopt;
    }
    ++it->second.open;
    ++open_;
  }
  // Called after the lock is released, as IdleConnection::Shed requires.
  if (victim) victim->connection->Shed(victim->mark, metrics::IdleClose::AddressCap);
  return Slot(this, address);
}

ConnectionTable::Room ConnectionTable::MakeRoom(bool descriptorsShort) {
  std::optional<Victim> victim;
  metrics::IdleClose reason = metrics::IdleClose::IncompleteRequest;
  {
    std::lock_guard lock(mutex_);
    const bool atBudget = budget_ != 0 && open_ >= budget_;
    if (!descriptorsShort && !atBudget) return Room::Free;
    // Connections being shed give their descriptors back soon; another is
    // shed only when those would not make the room.
    const std::size_t staying = open_ > shedPending_ ? open_ - shedPending_ : 0;
    // Example: budget 100, 100 open, one shed pending gives staying 99, below the budget, so no
    // further victim. When descriptors ran short, any pending shed is taken as enough.
    if (descriptorsShort ? shedPending_ > 0 : staying < budget_) return Room::Shedding;
    // Idle connections of any address go before requests still arriving.
    victim = TakeOldest(nullptr);
    if (victim) {
      reason = metrics::IdleClose::Descriptors;
    } else {
      victim = TakeOldestIncomplete();
      if (!victim) return shedPending_ > 0 ? Room::Shedding : Room::Full;
    }
  }
  victim->connection->Shed(victim->mark, reason);
  return Room::Shedding;
}

std::uint64_t ConnectionTable::MarkIdle(const std::string& address,
                                        std::weak_ptr<IdleConnection> connection,
                                        std::uint64_t replacing) {
  std::lock_guard lock(mutex_);
  ForgetMark(replacing);
  // The connection's slot keeps its address in the table.
  auto it = addresses_.try_emplace(address).first;
  // Marks only grow, so inserting at the end keeps both the address's set and idle_ oldest first.
  const std::uint64_t mark = nextMark_++;
  it->second.idle.emplace_hint(it->second.idle.end(), mark);
  idle_.emplace_hint(idle_.end(), mark, Idle{std::move(connection), it});
  return mark;
}

std::uint64_t ConnectionTable::MarkIncomplete(std::weak_ptr<IdleConnection> connection,
                                              std::uint64_t replacing) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  ForgetMark(replacing);
  const std::uint64_t mark = nextMark_++;
  incomplete_.emplace_hint(incomplete_.end(), mark, Incomplete{std::move(connection), now});
  return mark;
}

void ConnectionTable::Unmark(std::uint64_t mark) {
  std::lock_guard lock(mutex_);
  ForgetMark(mark);
}

void ConnectionTable::ForgetMark(std::uint64_t mark) {
  // Marks start at 1, so 0 stands for no mark.
  if (mark == 0) return;
  if (auto it = idle_.find(mark); it != idle_.end()) return Forget(it);
  incomplete_.erase(mark);
}

void ConnectionTable::SetBudget(std::size_t budget) {
  std::lock_guard lock(mutex_);
  budget_ = budget;
}

void ConnectionTable::ShedDeclined() {
  std::lock_guard lock(mutex_);
  if (shedPending_ > 0) --shedPending_;
}

std::size_t ConnectionTable::Open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void ConnectionTable::Forget(std::map<std::uint64_t, Idle>::iterator it) {
  const Addresses::iterator address = it->second.address;
  address->second.idle.erase(it->first);
  idle_.erase(it);
  DropIfUnused(address);
}

std::optional<ConnectionTable::Victim> ConnectionTable::TakeOldest(Address* of) {
  for (;;) {
    std::map<std::uint64_t, Idle>::iterator it;
    if (of) {
      if (of->idle.empty()) return std::nullopt;
      it = idle_.find(*of->idle.begin());
    } else {
      if (idle_.empty()) return std::nullopt;
      it = idle_.begin();
    }
    std::shared_ptr<IdleConnection> connection = it->second.connection.lock();
    const std::uint64_t mark = it->first;
    // The entry is removed even when the connection is gone, so a dead entry is not met again.
    Forget(it);
    // One that is being destroyed gives its slot back by itself.
    if (!connection) continue;
    // Counted until the slot is released marked shed, or the connection calls ShedDeclined.
    ++shedPending_;
    return Victim{std::move(connection), mark};
  }
}

std::optional<ConnectionTable::Victim> ConnectionTable::TakeOldestIncomplete() {
  // Example: with a 1000 ms grace, a request marked 1000 ms or more ago is past it and may be
  // shed.
  const auto arrivedBefore = std::chrono::steady_clock::now() - incompleteGrace_;
  while (!incomplete_.empty()) {
    const auto it = incomplete_.begin();
    // The oldest is still within its grace: so are all the others.
    if (it->second.since > arrivedBefore) return std::nullopt;
    std::shared_ptr<IdleConnection> connection = it->second.connection.lock();
    const std::uint64_t mark = it->first;
    incomplete_.erase(it);
    if (!connection) continue;
    ++shedPending_;
    return Victim{std::move(connection), mark};
  }
  return std::nullopt;
}

void ConnectionTable::Release(const std::string& address, bool shed) {
  std::lock_guard lock(mutex_);
  // Each decrement stops at zero rather than wrapping.
  if (open_ > 0) --open_;
  if (shed && shedPending_ > 0) --shedPending_;
  if (auto it = addresses_.find(address); it != addresses_.end()) {
    if (it->second.open > 0) --it->second.open;
    DropIfUnused(it);
  }
}

void ConnectionTable::DropIfUnused(Addresses::iterator it) {
  // An address stays while it has an open count or an idle mark.
  if (it->second.open == 0 && it->second.idle.empty()) addresses_.erase(it);
}

}  // namespace ls::server::http_detail
