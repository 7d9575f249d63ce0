/*
 * Keeps a stored queue of alert deliveries, one row per alert and receiver, and a record per event
 * and licence of when an alert was last sent. QueueInOutbox adds rows as queued and due at once. A
 * sender calls TakeFromOutbox to lease the next due row, then FinishOutboxEntry to close it with a
 * state of its choosing, or RetryOutboxEntry to put it back with a later NEXT_TRY; both clear the
 * lease. TrimOutbox closes a receiver's oldest queued rows beyond a limit, and PruneOutbox deletes
 * closed rows once they are old enough. ReadRepeatMark, WriteRepeatMark and FindUntoldDenials use
 * ALERT_REPEAT so that each licence's denials are counted only once.
 */
#include "storage/alert_outbox.h"
#include "storage/records.h"

namespace ls::storage {

// One row per alert and receiver. STATE: "queued" until it is delivered
// ("sent") or given up ("failed"); TAKEN_UNTIL: the lease of the sender
// that is trying it now, so a sender that died leaves it to another.
const TableDef& AlertOutboxTable() {
  // Built once, on first call. These column names are the ones the SQL strings and Dataset
  // accessors below use, and REASON's 250 matches the cut made in FinishOutboxEntry and
  // RetryOutboxEntry.
  static const TableDef t{"ALERT_OUTBOX",
                          {{"DELIVERY_ID", Kind::Text, 40},
                           {"RECEIVER", Kind::Text, 40},
                           {"EVENT", Kind::Text, 40},
                           {"PAYLOAD", Kind::LongText},
                           {col::kCreated, Kind::DateTime},
                           {"NEXT_TRY", Kind::DateTime},
                           {"ATTEMPTS", Kind::Int},
                           {"STATE", Kind::Text, 10},
                           {"TAKEN_UNTIL", Kind::DateTime},
                           {"DONE_DATE", Kind::DateTime},
                           {"REASON", Kind::Text, 250}}};
  return t;
}

// One row per event and licence told at most once per repeat time.
const TableDef& AlertRepeatTable() {
  static const TableDef t{"ALERT_REPEAT",
                          {{"EVENT", Kind::Text, 40},
                           {col::kLicenseId, Kind::Ident},
                           {"SENT_DATE", Kind::DateTime},
                           {"COUNTED_TO", Kind::DateTime}}};
  return t;
}

namespace {

constexpr const char* kQueued = "queued";

// Copies what a sender needs, together with the DELIVERY_ID and RECEIVER that later updates use to
// address the row; a null or unreadable creation date becomes the current time.
OutboxEntry EntryOf(const Dataset& ds) {
  OutboxEntry e;
  e.deliveryId = ds.AsText("DELIVERY_ID");
  e.receiver = ds.AsText("RECEIVER");
  e.event = ds.AsText("EVENT");
  e.payload = ds.AsText("PAYLOAD");
  e.created = ds.AsDateTime(col::kCreated).value_or(DateTime::Now());
  e.attempts = static_cast<int>(ds.AsInt("ATTEMPTS"));
  return e;
}

}  // namespace

void QueueInOutbox(Connection& connection, const std::vector<OutboxEntry>& entries) {
  // 0=1 selects no rows, so the dataset is opened only to insert through it. NEXT_TRY starts at
  // the creation time, so each entry is due at once.
  Dataset ds(connection, AlertOutboxTable(), "select * from ALERT_OUTBOX where 0=1");
  ds.Open();
  for (const OutboxEntry& e : entries) {
    ds.Insert();
    ds.SetText("DELIVERY_ID", e.deliveryId);
    ds.SetText("RECEIVER", e.receiver);
    ds.SetText("EVENT", e.event);
    ds.SetText("PAYLOAD", e.payload);
    ds.SetDateTime(col::kCreated, e.created);
    ds.SetDateTime("NEXT_TRY", e.created);
    ds.SetInt("ATTEMPTS", e.attempts);
    ds.SetText("STATE", kQueued);
    ds.Post();
  }
  ds.Close();
}

// Counts first, so a queue within the limit costs only a read. Otherwise every queued row of the
// receiver is loaded and the first rows.size() - keep of them are closed as failed: with 12 queued
// and keep 10, rows 0 and 1 go. Returns the events of the closed rows.
std::vector<std::string> TrimOutbox(Connection& connection, std::string_view receiver,
                                    size_t keep) {
  const std::vector<Connection::Param> who = {std::string(receiver), std::string(kQueued)};
  const int64_t queued =
      connection.QueryInt("select count(*) from ALERT_OUTBOX where RECEIVER=? and STATE=?", who);
  if (queued <= static_cast<int64_t>(keep)) return {};
  std::vector<std::string> dropped;
  Transaction transaction(connection);
  Dataset ds(connection, AlertOutboxTable(),
             "select * from ALERT_OUTBOX where RECEIVER=:r and STATE=:s");
  ds.BindText(1, receiver);
  ds.BindText(2, kQueued);
  ds.Open();
  std::vector<OutboxEntry> rows;
  for (ds.First(); !ds.IsEmpty() && !ds.Eof(); ds.Next()) rows.push_back(EntryOf(ds));
  ds.Close();
  // Insertion order: the oldest first.
  for (size_t i = 0; i + keep < rows.size(); ++i) {
    // Closing rather than deleting keeps the row and its reason until PruneOutbox removes it;
    // clearing TAKEN_UNTIL drops any lease on the row.
    connection.Change(
        "update ALERT_OUTBOX set STATE=?, DONE_DATE=?, REASON=?, TAKEN_UNTIL=NULL "
        "where DELIVERY_ID=? and RECEIVER=?",
        {std::string("failed"), DateTime::Now().ToStorage(),
         std::string("dropped: the queue was full"), rows[i].deliveryId, rows[i].receiver});
    dropped.push_back(rows[i].event);
  }
  transaction.Commit();
  return dropped;
}

// A row is due when NEXT_TRY has passed and it has no lease or only an expired one; the same now
// string serves both comparisons.
std::optional<OutboxEntry> TakeFromOutbox(Connection& connection, std::string_view receiver,
                                          int64_t leaseSeconds) {
  const std::string now = DateTime::Now().ToStorage();
  const std::vector<Connection::Param> due = {std::string(receiver), std::string(kQueued), now,
                                              now};
  constexpr const char* kDue =
      " from ALERT_OUTBOX where RECEIVER=? and STATE=? and NEXT_TRY<=? and "
      "(TAKEN_UNTIL is null or TAKEN_UNTIL<?)";
  // A read first: most polls find nothing, and take no write lock for it.
  if (connection.QueryInt(std::string("select count(*)") + kDue, due) == 0) return std::nullopt;
  // The count ran outside this transaction, so the due rows are selected again here and may by now
  // be none.
  Transaction transaction(connection);
  Dataset ds(connection, AlertOutboxTable(),
             "select * from ALERT_OUTBOX where RECEIVER=:r and STATE=:s and NEXT_TRY<=:n and "
             "(TAKEN_UNTIL is null or TAKEN_UNTIL<:t)");
  ds.BindText(1, receiver);
  ds.BindText(2, kQueued);
  ds.BindText(3, now);
  ds.BindText(4, now);
  ds.Open();
  // Only the first row the query returns is taken; the query sets no order.
  ds.First();
  if (ds.IsEmpty()) return std::nullopt;
  OutboxEntry entry = EntryOf(ds);
  ds.Edit();
  // The lease hides the row from other callers until now + leaseSeconds; if the sender neither
  // finishes nor retries it, the row becomes due again after that.
  ds.SetDateTime("TAKEN_UNTIL", DateTime::NowPlus(leaseSeconds));
  ds.Post();
  ds.Close();
  transaction.Commit();
  return entry;
}

void FinishOutboxEntry(Connection& connection, const OutboxEntry& entry, std::string_view state,
                       std::string_view reason) {
  // Writes the caller's state and attempts as given, cuts reason to the 250 characters REASON
  // holds, stamps DONE_DATE for PruneOutbox, and clears the lease.
  connection.Change(
      "update ALERT_OUTBOX set STATE=?, ATTEMPTS=?, DONE_DATE=?, REASON=?, TAKEN_UNTIL=NULL "
      "where DELIVERY_ID=? and RECEIVER=?",
      {std::string(state), int64_t{entry.attempts}, DateTime::Now().ToStorage(),
       std::string(reason.substr(0, 250)), entry.deliveryId, entry.receiver});
}

void RetryOutboxEntry(Connection& connection, const OutboxEntry& entry, int64_t retrySeconds,
                      std::string_view reason) {
  // The STATE condition leaves alone a row that was closed in the meantime, e.g. dropped by
  // TrimOutbox, so a retry cannot bring it back into the queue.
  connection.Change(
      "update ALERT_OUTBOX set ATTEMPTS=?, NEXT_TRY=?, REASON=?, TAKEN_UNTIL=NULL "
      "where DELIVERY_ID=? and RECEIVER=? and STATE=?",
      {int64_t{entry.attempts}, DateTime::NowPlus(retrySeconds).ToStorage(),
       std::string(reason.substr(0, 250)), entry.deliveryId, entry.receiver,
       std::string(kQueued)});
}

int64_t PruneOutbox(Connection& connection, const DateTime& before) {
  // Deletes only closed rows; a null DONE_DATE never satisfies the comparison in SQL, so such rows
  // stay. Returns the count that Change reports.
  return connection.Change("delete from ALERT_OUTBOX where STATE<>? and DONE_DATE<?",
                           {std::string(kQueued), before.ToStorage()});
}

RepeatMark ReadRepeatMark(Connection& connection, std::string_view event, int64_t licenseId) {
  Dataset ds(connection, AlertRepeatTable(),
             "select * from ALERT_REPEAT where LICENSE_ID=:id and EVENT=:e");
  ds.BindInt(1, licenseId);
  ds.BindText(2, event);
  ds.Open();
  ds.First();
  RepeatMark mark;
  // Without a row for the pair, the RepeatMark stays default-constructed.
  if (!ds.IsEmpty()) mark = {ds.AsDateTime("SENT_DATE"), ds.AsDateTime("COUNTED_TO")};
  ds.Close();
  return mark;
}

void WriteRepeatMark(Connection& connection, std::string_view event, int64_t licenseId,
                     const DateTime& sent, const DateTime& countedTo) {
  // Updates the existing row and inserts a new one only when no row changed.
  const int64_t changed = connection.Change(
      "update ALERT_REPEAT set SENT_DATE=?, COUNTED_TO=? where LICENSE_ID=? and EVENT=?",
      {sent.ToStorage(), countedTo.ToStorage(), licenseId, std::string(event)});
  if (changed > 0) return;
  Dataset ds(connection, AlertRepeatTable(), "select * from ALERT_REPEAT where 0=1");
  ds.Open();
  ds.Insert();
  ds.SetText("EVENT", event);
  ds.SetInt(col::kLicenseId, licenseId);
  ds.SetDateTime("SENT_DATE", sent);
  ds.SetDateTime("COUNTED_TO", countedTo);
  ds.Post();
  ds.Close();
}

std::vector<UntoldDenials> FindUntoldDenials(Connection& connection, const DateTime& horizon,
                                             const DateTime& fresh) {
  // Describes the aliased result columns so that Dataset can read them; max(PRODUCT_NAME) picks
  // one name per licence.
  static const TableDef result{"UNTOLD_DENIALS",
                               {{col::kLicenseId, Kind::Ident},
                                {col::kProductName, Kind::Text, 250},
                                {"N", Kind::Count},
                                {"NEWEST", Kind::DateTime}}};
  Dataset ds(connection, result,
             "select d.LICENSE_ID as LICENSE_ID, max(d.PRODUCT_NAME) as PRODUCT_NAME, "
             "count(*) as N, max(d.DENIAL_DATE) as NEWEST from DENIALS d "
             "left join ALERT_REPEAT r on r.EVENT='seats.denied' and r.LICENSE_ID=d.LICENSE_ID "
             "where d.DENIAL_DATE>:horizon and d.LICENSE_ID is not null and "
             "(d.DENIAL_DATE>r.COUNTED_TO or (r.COUNTED_TO is null and d.DENIAL_DATE>:fresh)) "
             "group by d.LICENSE_ID");
  // Bound by position, in the order in which :horizon and :fresh appear.
  ds.BindDateTime(1, horizon);
  ds.BindDateTime(2, fresh);
  ds.Open();
  std::vector<UntoldDenials> out;
  for (ds.First(); !ds.IsEmpty() && !ds.Eof(); ds.Next()) {
    const auto newest = ds.AsDateTime("NEWEST");
    // A group without a readable newest date is left out.
    if (!newest) continue;
    out.push_back(
        {ds.AsInt(col::kLicenseId), ds.AsText(col::kProductName), ds.AsInt("N"), *newest});
  }
  ds.Close();
  return out;
}

}  // namespace ls::storage
