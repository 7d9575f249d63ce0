#pragma once
// What several servers over one database must agree on about alerts: the
// outbox (each alert for each receiver, queued until it is delivered or
// given up, taken by one sender at a time) and the repeat window of the
// alerts that are told at most once per licence and repeat time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/database.h"

namespace ls::storage {

const TableDef& AlertOutboxTable();
const TableDef& AlertRepeatTable();

struct OutboxEntry {
  std::string deliveryId, receiver, event, payload;
  DateTime created;
  int attempts = 0;
};

// Queues the entries (in the caller's transaction, if any).
void QueueInOutbox(Connection& connection, const std::vector<OutboxEntry>& entries);
// Gives up the oldest queued entries of the receiver beyond `keep`; their events.
std::vector<std::string> TrimOutbox(Connection& connection, std::string_view receiver,
                                    size_t keep);
// The oldest due entry of the receiver that no sender holds, now held by the
// caller for leaseSeconds; nullopt when none is due. One transaction, so two
// senders (of one server or of several) never take the same entry.
std::optional<OutboxEntry> TakeFromOutbox(Connection& connection, std::string_view receiver,
                                          int64_t leaseSeconds);
// An entry delivered ("sent") or given up ("failed").
void FinishOutboxEntry(Connection& connection, const OutboxEntry& entry, std::string_view state,
                       std::string_view reason);
// An entry to be tried again in retrySeconds (attempts as the entry holds them).
void RetryOutboxEntry(Connection& connection, const OutboxEntry& entry, int64_t retrySeconds,
                      std::string_view reason);
// Removes the entries delivered or given up before `before`; how many.
int64_t PruneOutbox(Connection& connection, const DateTime& before);

// When an event of the licence was last told, and the newest occurrence it
// counted (ALERT_REPEAT).
struct RepeatMark {
  std::optional<DateTime> sent, countedTo;
};
RepeatMark ReadRepeatMark(Connection& connection, std::string_view event, int64_t licenseId);
void WriteRepeatMark(Connection& connection, std::string_view event, int64_t licenseId,
                     const DateTime& sent, const DateTime& countedTo);

// The denials of each licence not yet told: those after its seats.denied
// mark, or after `fresh` for a licence without one; none before `horizon`.
struct UntoldDenials {
  int64_t licenseId = 0;
  std::string product;
  int64_t count = 0;
  DateTime newest;
};
std::vector<UntoldDenials> FindUntoldDenials(Connection& connection, const DateTime& horizon,
                                             const DateTime& fresh);

}  // namespace ls::storage
