#pragma once
// The console's seat pages and the seat fields of the licence form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "admin/page_support.h"
#include "server/request_context.h"
#include "storage/database.h"

namespace ls::admin {

// A licence's seat settings as the form shows them (empty: not set).
struct SeatSettings {
  bool stored = false;
  std::string seats, leaseDays;
};
SeatSettings ReadSeatSettings(storage::Store& data, int32_t licenseId);
// Why the form's seat count or lease cannot be stored (empty text: they
// can); field names the field.
std::string SeatFormProblem(std::string_view seats, std::string_view leaseDays, std::string& field);
// Stores what SeatFormProblem accepted; no limit and no lease leave no row.
void SaveSeatSettings(storage::Store& data, int64_t licenseId, std::string_view seats,
                      std::string_view leaseDays);

struct SeatUse {
  int64_t seats = 0, inUse = 0;
  int leaseDays = 0;
};
// The licences with a seat count, and how many of their seats are held now.
std::unordered_map<int64_t, SeatUse> ReadSeatUse(storage::Store& data);
// The licence list's "Seats" column ("in use / count", "no limit"); none
// while no licence has a seat count, so the list stays as it was.
std::optional<ComputedColumn> SeatsColumn(storage::Store& data);
// When a lease taken at lastHandOut ends.
storage::DateTime LeaseEnd(const storage::DateTime& lastHandOut, int leaseDays);

void ListSeatHolders(server::RequestContext& ctx);
void ReleaseSeat(server::RequestContext& ctx);
void ListDenials(server::RequestContext& ctx);

}  // namespace ls::admin
