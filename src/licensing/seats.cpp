/*
 * Picks which current licence a hand-out takes under the seat rules, works out lease windows from
 * LEASE_DAYS, and publishes per-product seat figures. RefreshSeatFigures first reads the capped
 * LICENSE_SEATS rows into a map. It then walks the still-valid licences among them, counting
 * holders within each licence's own lease window.
 */
#include "licensing/seats.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "base/metrics.h"
#include "storage/database.h"
#include "storage/records.h"

namespace ls {

std::optional<size_t> ChooseSeat(std::span<const SeatCandidate> candidates,
                                 const std::function<int64_t(size_t)>& liveHolders) {
  // A held seat wins even over an earlier unlimited candidate, so a computer keeps the licence it
  // already counts against.
  for (size_t i = 0; i < candidates.size(); ++i)
    if (candidates[i].seats > 0 && candidates[i].held) return i;
  for (size_t i = 0; i < candidates.size(); ++i)
    if (candidates[i].seats <= 0) return i;
  // Only capped candidates the computer does not hold reach this loop. liveHolders is called in
  // order and stops at the first with room: 2 holders of 3 seats is room, 3 of 3 is not.
  for (size_t i = 0; i < candidates.size(); ++i)
    if (liveHolders(i) < candidates[i].seats) return i;
  return std::nullopt;
}

storage::DateTime LeaseStart(int leaseDays) {
  // The offset is negative: 30 days gives 2,592,000 seconds before now.
  return storage::DateTime::NowPlus(-int64_t{leaseDays} * 24 * 60 * 60);
}

int LeaseDaysOf(const storage::Dataset& seats) {
  if (seats.IsNull("LEASE_DAYS")) return kDefaultLeaseDays;
  // The value is clamped before narrowing, so a huge or negative stored value gives 3650 or 1,
  // never a wrapped int.
  return static_cast<int>(std::clamp<int64_t>(seats.AsInt("LEASE_DAYS"), 1, kMaxLeaseDays));
}

void RefreshSeatFigures(storage::Store& data) {
  const std::string now = storage::DateTime::Now().ToStorage();
  struct Seats {
    int64_t seats = 0;
    int leaseDays = kDefaultLeaseDays;
  };
  std::unordered_map<int64_t, Seats> capped;
  {
    storage::Dataset ds(data.adc, storage::LicenseSeatsTable(),
                        "select * from LICENSE_SEATS where SEATS>0");
    ds.Open();
    for (ds.First(); !ds.IsEmpty() && !ds.Eof(); ds.Next())
      capped[ds.AsInt(col::kLicenseId)] = Seats{ds.AsInt("SEATS"), LeaseDaysOf(ds)};
  }
  std::vector<metrics::SeatFigure> figures;
  if (!capped.empty()) {
    storage::Dataset ds(data.adc, storage::LicensesTable(),
                        storage::Sql({"select * from ", tbl::kLicenses, " where ", col::kValidTo,
                                      ">=:now and ", col::kLicenseId, " in (select ",
                                      col::kLicenseId, " from LICENSE_SEATS where SEATS>0)"}));
    ds.BindText(1, now);
    ds.Open();
    for (ds.First(); !ds.IsEmpty() && !ds.Eof(); ds.Next()) {
      const auto it = capped.find(ds.AsInt(col::kLicenseId));
      if (it == capped.end()) continue;
      // Holders are counted from this licence's own lease start, so hand-outs older than its
      // LEASE_DAYS no longer count.
      const int64_t held =
          data.CountSeatHolders(it->first, LeaseStart(it->second.leaseDays).ToStorage());
      figures.push_back({ds.AsText(col::kProductName), static_cast<uint64_t>(held),
                         static_cast<uint64_t>(it->second.seats)});
    }
  }
  metrics::SetSeatFigures(figures);
}

}  // namespace ls
