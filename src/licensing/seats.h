#pragma once
// Seats: a licence may cap how many computers hold it. A computer holds a
// seat from a hand-out until its lease (LEASE_DAYS after its latest hand-out
// of that licence) ends or an administrator releases it; every hand-out
// renews it. A licence without a seat count hands out as it always did.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "storage/database.h"

namespace ls {

inline constexpr int kDefaultLeaseDays = 30;
inline constexpr int kMaxLeaseDays = 3650;
// What DENIALS.REASON says when every seat of the product's licences is held.
inline constexpr const char* kAllSeatsTaken = "all seats taken";

// One current licence of the product, in the order the lookup found them.
struct SeatCandidate {
  int64_t licenseId = 0;
  int64_t seats = 0;  // 0: no limit
  bool held = false;  // the asking computer holds one of its seats now
};

// Which candidate a request takes: the first whose seat the computer holds;
// else the first without a limit; else the first with a free seat, where
// liveHolders(i) tells how many computers hold a seat of candidates[i] now
// (asked only for capped candidates the computer does not hold, in order,
// until one has room). nullopt: every seat is taken.
std::optional<size_t> ChooseSeat(std::span<const SeatCandidate> candidates,
                                 const std::function<int64_t(size_t)>& liveHolders);

// The first moment of a hand-out that still holds a seat now: LEASE_DAYS
// days ago.
storage::DateTime LeaseStart(int leaseDays);
// LEASE_DAYS of an open LICENSE_SEATS dataset: empty gives the default,
// anything outside 1..kMaxLeaseDays the nearest bound.
int LeaseDaysOf(const storage::Dataset& seats);

}  // namespace ls

namespace ls {

// Reads the seats of the current capped licences and how many are held, and
// hands them to /metrics (by product). Reads only.
void RefreshSeatFigures(storage::Store& data);

}  // namespace ls
