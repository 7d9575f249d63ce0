// The connection table: the cap per address, and which connections are
// closed first when descriptors run short: idle ones, then the oldest of
// those still sending their request.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "server/http/connections.h"

namespace ls::server::http_detail {
namespace {

using metrics::IdleClose;
using Room = ConnectionTable::Room;

// Records what the table asks of it instead of closing anything.
struct FakeConnection : IdleConnection {
  std::vector<std::pair<std::uint64_t, IdleClose>> sheds;
  void Shed(std::uint64_t mark, IdleClose reason) override { sheds.emplace_back(mark, reason); }
};

// One admitted connection, idle or not.
struct Conn {
  std::shared_ptr<FakeConnection> fake = std::make_shared<FakeConnection>();
  std::optional<ConnectionTable::Slot> slot;
  std::uint64_t mark = 0;
};

Conn Open(ConnectionTable& t, const std::string& address) {
  Conn c;
  c.slot = t.Admit(address);
  EXPECT_TRUE(c.slot) << address;
  return c;
}

Conn Idle(ConnectionTable& t, const std::string& address) {
  Conn c = Open(t, address);
  c.mark = t.MarkIdle(address, c.fake);
  return c;
}

Conn Incomplete(ConnectionTable& t, const std::string& address) {
  Conn c = Open(t, address);
  c.mark = t.MarkIncomplete(c.fake);
  return c;
}

// What a connection does when the table sheds it while it is still idle.
void Closes(Conn& c) {
  c.slot->MarkShed();
  c.slot.reset();
}

TEST(ConnectionTable, TheCapRefusesBusyConnectionsOfOneAddressOnly) {
  ConnectionTable t(2, 0);
  Conn a1 = Open(t, "10.0.0.1"), a2 = Open(t, "10.0.0.1");
  EXPECT_FALSE(t.Admit("10.0.0.1"));
  Conn b = Open(t, "10.0.0.2");
  EXPECT_EQ(t.Open(), 3u);
  // A connection that ends gives its place back.
  a1.slot.reset();
  Conn a3 = Open(t, "10.0.0.1");
  EXPECT_FALSE(t.Admit("10.0.0.1"));

  ConnectionTable unlimited(0, 0);
  std::vector<Conn> many;
  for (int i = 0; i < 500; ++i) many.push_back(Open(unlimited, "10.0.0.1"));
  EXPECT_EQ(unlimited.Open(), 500u);
}

TEST(ConnectionTable, AtTheCapTheOldestIdleConnectionOfTheAddressGivesWay) {
  ConnectionTable t(2, 0);
  Conn other = Idle(t, "10.0.0.9");  // older, but of another address
  Conn old = Idle(t, "10.0.0.1");
  Conn young = Idle(t, "10.0.0.1");
  std::optional<ConnectionTable::Slot> fresh = t.Admit("10.0.0.1");
  ASSERT_TRUE(fresh);
  ASSERT_EQ(old.fake->sheds.size(), 1u);
  EXPECT_EQ(old.fake->sheds[0], std::make_pair(old.mark, IdleClose::AddressCap));
  EXPECT_TRUE(young.fake->sheds.empty());
  EXPECT_TRUE(other.fake->sheds.empty());
  Closes(old);
  // The younger one is still idle: it gives way to the next.
  EXPECT_TRUE(t.Admit("10.0.0.1"));
  EXPECT_EQ(young.fake->sheds.size(), 1u);
  // A connection that is busy again is not idle any more.
  ConnectionTable u(1, 0);
  Conn c = Idle(u, "10.0.0.1");
  u.Unmark(c.mark);
  EXPECT_FALSE(u.Admit("10.0.0.1"));
  EXPECT_TRUE(c.fake->sheds.empty());
}

TEST(ConnectionTable, AtTheBudgetTheOldestIdleConnectionsGoOneAtATime) {
  ConnectionTable t(0, 4);
  Conn busy = Open(t, "10.0.0.1");
  Conn first = Idle(t, "10.0.0.2");
  Conn second = Idle(t, "10.0.0.1");
  EXPECT_EQ(t.MakeRoom(false), Room::Free);
  Conn third = Idle(t, "10.0.0.3");
  EXPECT_EQ(t.MakeRoom(false), Room::Shedding);
  ASSERT_EQ(first.fake->sheds.size(), 1u);
  EXPECT_EQ(first.fake->sheds[0], std::make_pair(first.mark, IdleClose::Descriptors));
  // While that one closes, no other is shed.
  EXPECT_EQ(t.MakeRoom(false), Room::Shedding);
  EXPECT_TRUE(second.fake->sheds.empty());
  Closes(first);
  EXPECT_EQ(t.MakeRoom(false), Room::Free);
  Conn fourth = Open(t, "10.0.0.4");
  // A shed that finds its connection busy again makes way for the next one.
  EXPECT_EQ(t.MakeRoom(false), Room::Shedding);
  ASSERT_EQ(second.fake->sheds.size(), 1u);
  t.ShedDeclined();
  EXPECT_EQ(t.MakeRoom(false), Room::Shedding);
  EXPECT_EQ(third.fake->sheds.size(), 1u);
  t.ShedDeclined();
  // Nothing idle left: the listener has to wait.
  EXPECT_EQ(t.MakeRoom(false), Room::Full);
}

TEST(ConnectionTable, AFailedAcceptShedsTheOldestIdleWithoutABudget) {
  ConnectionTable t(0, 0);
  Conn busy = Open(t, "10.0.0.1");
  EXPECT_EQ(t.MakeRoom(false), Room::Free);
  EXPECT_EQ(t.MakeRoom(true), Room::Full);
  Conn gone = Idle(t, "10.0.0.1");
  Conn idle = Idle(t, "10.0.0.1");
  // One destroyed without unmarking (as while it is being destroyed) is passed over.
  gone.fake.reset();
  EXPECT_EQ(t.MakeRoom(true), Room::Shedding);
  ASSERT_EQ(idle.fake->sheds.size(), 1u);
  EXPECT_EQ(t.MakeRoom(true), Room::Shedding);  // that shed is still under way
  Closes(idle);
  EXPECT_EQ(t.MakeRoom(true), Room::Full);
}

TEST(ConnectionTable, WithNothingIdleTheOldestIncompleteRequestGivesWay) {
  ConnectionTable t(0, 4, std::chrono::milliseconds(0));
  Conn busy = Open(t, "10.0.0.1");
  Conn oldest = Incomplete(t, "10.0.0.2");
  Conn older = Incomplete(t, "10.0.0.2");
  Conn idle = Idle(t, "10.0.0.3");
  // Idle connections go first, however young.
  EXPECT_EQ(t.MakeRoom(false), Room::Shedding);
  ASSERT_EQ(idle.fake->sheds.size(), 1u);
  EXPECT_TRUE(oldest.fake->sheds.empty());
  Closes(idle);
  Conn young = Incomplete(t, "10.0.0.4");
  // Then the request that has been arriving longest.
  EXPECT_EQ(t.MakeRoom(false), Room::Shedding);
  ASSERT_EQ(oldest.fake->sheds.size(), 1u);
  EXPECT_EQ(oldest.fake->sheds[0], std::make_pair(oldest.mark, IdleClose::IncompleteRequest));
  EXPECT_EQ(t.MakeRoom(false), Room::Shedding);  // that shed is still under way
  Closes(oldest);
  Conn another = Open(t, "10.0.0.5");
  // A request read whole is busy, not incomplete any more.
  t.Unmark(older.mark);
  EXPECT_EQ(t.MakeRoom(false), Room::Shedding);
  EXPECT_TRUE(older.fake->sheds.empty());
  ASSERT_EQ(young.fake->sheds.size(), 1u);
  Closes(young);
  EXPECT_EQ(t.MakeRoom(true), Room::Full);
  EXPECT_TRUE(busy.fake->sheds.empty());

  // An idle connection whose next request begins takes a new place, behind
  // the requests that began before it; the cap of an address sheds idle
  // connections only.
  ConnectionTable u(2, 0, std::chrono::milliseconds(0));
  Conn waiting = Incomplete(u, "10.0.0.1");
  Conn next = Idle(u, "10.0.0.1");
  next.mark = u.MarkIncomplete(next.fake, next.mark);
  EXPECT_FALSE(u.Admit("10.0.0.1"));
  EXPECT_EQ(u.MakeRoom(true), Room::Shedding);
  EXPECT_EQ(waiting.fake->sheds.size(), 1u);
  EXPECT_TRUE(next.fake->sheds.empty());
}

TEST(ConnectionTable, ARequestIsShedOnlyOnceItHasBeenArrivingForAWhile) {
  // A normal client's request arrives within milliseconds: it is not cut
  // because a listener found the table full just then.
  ConnectionTable t(0, 1, std::chrono::hours(1));
  Conn fresh = Incomplete(t, "10.0.0.1");
  EXPECT_EQ(t.MakeRoom(false), Room::Full);
  EXPECT_EQ(t.MakeRoom(true), Room::Full);
  EXPECT_TRUE(fresh.fake->sheds.empty());
}

}  // namespace
}  // namespace ls::server::http_detail
