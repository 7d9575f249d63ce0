// The alert outbox as two servers over one database use it: an alert taken
// by one sender is not taken by another while it is held, one tried again
// waits for its time, one delivered is never taken again, and a receiver's
// queue beyond its bound loses its oldest.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage/alert_outbox.h"
#include "storage/database.h"
#include "storage_fixture.h"

namespace ls::storage::testing {
namespace {

class AlertOutboxTest : public StorageTest {
 protected:
  void Queue(const std::vector<std::string>& ids, const std::string& receiver = "webhook1") {
    std::vector<OutboxEntry> entries;
    for (const auto& id : ids)
      entries.push_back({id, receiver, "licence.expiring", "{\"delivery\":\"" + id + "\"}",
                         DateTime::NowPlus(-5), 0});
    QueueInOutbox(store_.adc, entries);
  }
  std::optional<std::string> Take(Connection& c, const std::string& receiver = "webhook1") {
    const auto e = TakeFromOutbox(c, receiver, 60);
    if (!e) return std::nullopt;
    return e->deliveryId;
  }
};

TEST_F(AlertOutboxTest, AnAlertIsTakenByOneSenderAtATimeUntilItIsDelivered) {
  Connection other;
  other.Open(location_);
  Queue({"a", "b"});
  // Oldest first; each held alert is left to no other sender.
  EXPECT_EQ(Take(store_.adc), "a");
  EXPECT_EQ(Take(other), "b");
  EXPECT_EQ(Take(store_.adc), std::nullopt);
  EXPECT_EQ(Take(other, "webhook2"), std::nullopt);

  // A failed attempt waits for its back-off; a delivered one is done.
  OutboxEntry a{"a", "webhook1", "licence.expiring", "", DateTime::Now(), 1};
  RetryOutboxEntry(store_.adc, a, 3600, "refused");
  OutboxEntry b{"b", "webhook1", "licence.expiring", "", DateTime::Now(), 1};
  FinishOutboxEntry(other, b, "sent", "");
  EXPECT_EQ(Take(other), std::nullopt);
  RetryOutboxEntry(store_.adc, a, 0, "refused");
  const auto again = TakeFromOutbox(other, "webhook1", 60);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->deliveryId, "a");
  EXPECT_EQ(again->attempts, 1);
  EXPECT_EQ(again->payload, "{\"delivery\":\"a\"}");
  EXPECT_EQ(store_.adc.QueryInt("select count(*) from ALERT_OUTBOX where STATE='sent'", {}), 1);
  other.Close();
}

TEST_F(AlertOutboxTest, AQueueBeyondItsBoundGivesUpItsOldest) {
  Queue({"1", "2", "3", "4", "5"});
  Queue({"m"}, "mail");
  EXPECT_EQ(TrimOutbox(store_.adc, "webhook1", 3).size(), 2u);
  EXPECT_TRUE(TrimOutbox(store_.adc, "webhook1", 3).empty());
  EXPECT_EQ(Take(store_.adc), "3");
  EXPECT_EQ(Take(store_.adc, "mail"), "m");
  EXPECT_EQ(store_.adc.QueryInt(
                "select count(*) from ALERT_OUTBOX where STATE='failed' and REASON like 'dropped%'",
                {}),
            2);
}

TEST_F(AlertOutboxTest, DenialsAreUntoldAfterTheLicencesMarkOrWithinTheFreshWindow) {
  const auto deny = [&](int64_t licence, int64_t secondsAgo) {
    store_.adc.Execute("insert into DENIALS (DENIAL_DATE, LICENSE_ID, PRODUCT_NAME) values (?, " +
                           std::to_string(licence) + ", 'P')",
                       {DateTime::NowPlus(-secondsAgo).ToStorage()});
  };
  deny(1, 7200);  // before the fresh window, licence without a mark: not told
  deny(1, 60);
  deny(2, 600);   // before licence 2's mark: told already
  deny(2, 30);
  deny(2, 20);
  WriteRepeatMark(store_.adc, "seats.denied", 2, DateTime::NowPlus(-300),
                  DateTime::NowPlus(-300));
  const auto untold =
      FindUntoldDenials(store_.adc, DateTime::NowPlus(-86400), DateTime::NowPlus(-3600));
  ASSERT_EQ(untold.size(), 2u);
  std::map<int64_t, int64_t> counts;
  for (const auto& d : untold) counts[d.licenseId] = d.count;
  EXPECT_EQ(counts, (std::map<int64_t, int64_t>{{1, 1}, {2, 2}}));
  const RepeatMark mark = ReadRepeatMark(store_.adc, "seats.denied", 2);
  ASSERT_TRUE(mark.sent);
  EXPECT_EQ(ReadRepeatMark(store_.adc, "seats.denied", 1).sent, std::nullopt);
}

}  // namespace
}  // namespace ls::storage::testing
