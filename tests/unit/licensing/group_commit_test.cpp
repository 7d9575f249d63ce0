// Group commit over a real SQLite file: many requests in one transaction,
// each in its own savepoint, replies only after the commit, and results
// equal to running the requests one at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "storage_fixture.h"
#include "licensing/codec.h"
#include "licensing/get_license.h"
#include "licensing/group_commit.h"

namespace ls {
namespace {

using storage::testing::Raw;

class GroupCommitTest : public storage::testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    Raw raw(path_);
    raw.Exec(
        "insert into LICENSES (LICENSE_ID, PRODUCT_NAME, REGISTRATION_NAME, VALID_TO, "
        "LICENSE_KEY, CONTROL) values (7, 'Writer', 'Reg', '2999-01-01 00:00:00.000', 'k', 'c'),"
        // An identifier outside 32 bits: a request for it fails half-way,
        // after it has written the computer's row.
        " (1099511627776, 'Broken', 'Reg', '2999-01-01 00:00:00.000', 'k', 'c')");
    raw.Exec("insert into COMPUTERS (COMPUTER_NAME, COMPUTER_DISABLED, NUMBER_OF_REQUESTS) "
             "values ('OFF', 1, 5)");
  }

  struct Outcome {
    std::mutex lock;
    std::condition_variable cv;
    size_t done = 0;
    std::map<std::string, std::optional<std::string>> replies;  // by computer
    std::vector<std::string> committedAtReply;  // hand-out visible when replied?
  };

  GroupCommit::Done Collect(Outcome& out, const std::string& computer) {
    return [this, &out, computer](std::optional<std::string> encoded) {
      // Another connection must already see the hand-out: the reply comes
      // only after the commit returned.
      std::string seen;
      if (encoded) {
        Raw raw(path_);
        seen = raw.One("select count(*) from LICENSE_ALLOCATION where COMPUTER_NAME='" +
                       computer + "'");
      }
      const std::lock_guard<std::mutex> g(out.lock);
      out.replies[computer] = std::move(encoded);
      if (!seen.empty()) out.committedAtReply.push_back(seen);
      ++out.done;
      out.cv.notify_all();
    };
  }

  void Wait(Outcome& out, size_t n) {
    std::unique_lock<std::mutex> lk(out.lock);
    ASSERT_TRUE(out.cv.wait_for(lk, std::chrono::seconds(30), [&] { return out.done >= n; }));
  }

  std::mutex requestLock_;
};

TEST_F(GroupCommitTest, OneTransactionAFailingRequestRollsBackAlone) {
  GroupCommit::Options options;
  options.maxWait = std::chrono::microseconds(0);
  GroupCommit group([this]() -> storage::Store& { return store_; }, requestLock_, options);
  Outcome out;
  // While the lock is held, the first request's group waits for it and the
  // others queue up behind: they form the second group, all together.
  std::unique_lock<std::mutex> held(requestLock_);
  ASSERT_TRUE(group.Submit(MakeLicenceRequest("FIRST", "u", "writer"), Collect(out, "FIRST")));
  while (group.GetStats().groups == 0) std::this_thread::yield();
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "PC-" + std::to_string(i);
    names.push_back(name);
    // Every tenth asks for the broken licence; one is disabled; one asks
    // for a product without a licence.
    const std::string product = i % 10 == 3 ? "Broken" : i == 5 ? "None" : "WRITER";
    ASSERT_TRUE(group.Submit(MakeLicenceRequest(i == 7 ? "off" : name, "u", product),
                             Collect(out, i == 7 ? "off" : name)));
  }
  held.unlock();
  Wait(out, 41);
  const auto stats = group.GetStats();
  EXPECT_EQ(stats.groups, 2u);
  EXPECT_EQ(stats.largestGroup, 40u);

  Raw raw(path_);
  size_t served = 0;
  for (int i = 0; i < 40; ++i) {
    const std::string& name = i == 7 ? std::string("off") : names[static_cast<size_t>(i)];
    const auto& reply = out.replies[name];
    const bool broken = i % 10 == 3;
    const bool expectLicence = !broken && i != 5 && i != 7;
    EXPECT_EQ(reply.has_value(), expectLicence) << name;
    if (reply) {
      ++served;
      EXPECT_EQ(CodecDecode(*reply), "Reg;k;c");
    }
    if (i == 7) continue;
    // The broken request's savepoint took its computer row back with it.
    EXPECT_EQ(raw.One("select count(*) from COMPUTERS where COMPUTER_NAME='" + name + "'"),
              broken ? "0" : "1")
        << name;
  }
  EXPECT_EQ(raw.One("select NUMBER_OF_REQUESTS from COMPUTERS where COMPUTER_NAME='OFF'"), "5");
  // Serial results: identifiers 1.. without a gap, USERS = hand-out rows.
  const auto ids = raw.Column("select LICENSE_ALOCATION_ID from LICENSE_ALLOCATION order by 1");
  ASSERT_EQ(ids.size(), served + 1);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], std::to_string(i + 1));
  EXPECT_EQ(raw.One("select USERS from LICENSES where LICENSE_ID=7"), std::to_string(served + 1));
  EXPECT_EQ(raw.One("select ID from ID_GENERATOR where ID_TYPE=10000"),
            std::to_string((served + 1) * 10000));
  for (const auto& seen : out.committedAtReply) EXPECT_EQ(seen, "1");
}

TEST_F(GroupCommitTest, ManyThreadsGiveTheResultsOfSomeSerialOrder) {
  GroupCommit group([this]() -> storage::Store& { return store_; }, requestLock_);
  Outcome out;
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kEach; ++n) {
        // Four computers shared by all threads: their counters are raised
        // from many groups at once.
        const std::string computer = "SHARED-" + std::to_string((t + n) % 4);
        const std::string key = computer + "/" + std::to_string(t) + "/" + std::to_string(n);
        std::mutex m;
        std::condition_variable cv;
        bool finished = false;
        const bool taken = group.Submit(MakeLicenceRequest(computer, "u", "Writer"),
                     [&](std::optional<std::string> encoded) {
                       {
                         const std::lock_guard<std::mutex> g(out.lock);
                         out.replies[key] = std::move(encoded);
                         ++out.done;
                       }
                       const std::lock_guard<std::mutex> g(m);
                       finished = true;
                       cv.notify_one();
                     });
        if (!taken) continue;  // counted as missing below
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return finished; });
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(out.done, static_cast<size_t>(kThreads * kEach));
  for (const auto& [key, reply] : out.replies) EXPECT_TRUE(reply.has_value()) << key;
  Raw raw(path_);
  EXPECT_EQ(raw.One("select count(*) from LICENSE_ALLOCATION"), std::to_string(kThreads * kEach));
  EXPECT_EQ(raw.One("select count(distinct LICENSE_ALOCATION_ID) from LICENSE_ALLOCATION"),
            std::to_string(kThreads * kEach));
  EXPECT_EQ(raw.One("select max(LICENSE_ALOCATION_ID) from LICENSE_ALLOCATION"),
            std::to_string(kThreads * kEach));
  EXPECT_EQ(raw.One("select USERS from LICENSES where LICENSE_ID=7"),
            std::to_string(kThreads * kEach));
  EXPECT_EQ(raw.One("select sum(NUMBER_OF_REQUESTS) from COMPUTERS where COMPUTER_NAME like "
                    "'SHARED-%'"),
            std::to_string(kThreads * kEach));
  EXPECT_GT(group.GetStats().largestGroup, 1u);
}

// A request that comes once the stop began is not answered at all (its
// connection is closed, so the client asks again): the empty reply would
// tell a seat holder it has no licence.
TEST_F(GroupCommitTest, AfterStopRequestsAreNotTakenNorAnswered) {
  GroupCommit group([this]() -> storage::Store& { return store_; }, requestLock_);
  group.Stop();
  bool called = false;
  const bool taken = group.Submit(MakeLicenceRequest("LATE", "u", "Writer"),
                                  [&](std::optional<std::string>) { called = true; });
  EXPECT_FALSE(taken);
  EXPECT_FALSE(called);
  Raw raw(path_);
  EXPECT_EQ(raw.One("select count(*) from COMPUTERS where COMPUTER_NAME='LATE'"), "0");
}

}  // namespace
}  // namespace ls
