// The page builder: callers take turns, one caller's jobs run one at a
// time, and another caller's job runs while one caller's job is busy.
#include "server/page_builder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace ls::server {
namespace {

// What the jobs did, in order, and a gate that holds a job until opened.
class Log {
 public:
  void Add(const std::string& what) {
    const std::lock_guard<std::mutex> guard(lock_);
    done_.push_back(what);
    changed_.notify_all();
  }
  // Waits (60 s at most) until count entries are in.
  std::vector<std::string> WaitFor(size_t count) {
    std::unique_lock<std::mutex> lk(lock_);
    changed_.wait_for(lk, std::chrono::seconds(60), [&] { return done_.size() >= count; });
    return done_;
  }
  std::vector<std::string> Now() {
    const std::lock_guard<std::mutex> guard(lock_);
    return done_;
  }
  void Hold() {
    std::unique_lock<std::mutex> lk(lock_);
    changed_.wait_for(lk, std::chrono::seconds(60), [&] { return open_; });
  }
  void Open() {
    const std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> done_;
  bool open_ = false;
};

TEST(PageBuilderTest, CallersTakeTurns) {
  Log log;
  PageBuilder builder(1);
  ASSERT_TRUE(builder.Post("a", [&] {
    log.Add("a1 started");
    log.Hold();
    log.Add("a1");
  }));
  ASSERT_EQ(log.WaitFor(1), std::vector<std::string>{"a1 started"});
  for (const char* job : {"a2", "a3"}) ASSERT_TRUE(builder.Post("a", [&log, job] { log.Add(job); }));
  ASSERT_TRUE(builder.Post("b", [&] { log.Add("b1"); }));
  log.Open();
  // b waited behind one job of a, not behind all of them.
  EXPECT_EQ(log.WaitFor(5), (std::vector<std::string>{"a1 started", "a1", "b1", "a2", "a3"}));
}

TEST(PageBuilderTest, AnotherCallerRunsWhileOnesJobIsBusyAndOnesJobsRunOneAtATime) {
  Log log;
  PageBuilder builder(2);
  ASSERT_TRUE(builder.Post("heavy", [&] {
    log.Add("heavy1 started");
    log.Hold();
    log.Add("heavy1");
  }));
  ASSERT_TRUE(builder.Post("heavy", [&] { log.Add("heavy2"); }));
  ASSERT_TRUE(builder.Post("small", [&] { log.Add("small"); }));
  // The second thread takes the other caller's job, not heavy's next one.
  const auto seen = log.WaitFor(2);
  EXPECT_EQ(seen, (std::vector<std::string>{"heavy1 started", "small"}));
  log.Open();
  EXPECT_EQ(log.WaitFor(4), (std::vector<std::string>{"heavy1 started", "small", "heavy1", "heavy2"}));
}

TEST(PageBuilderTest, NothingIsQueuedAfterStop) {
  Log log;
  PageBuilder builder(2);
  builder.Stop();
  EXPECT_FALSE(builder.Post("a", [&] { log.Add("ran"); }));
  EXPECT_TRUE(log.Now().empty());
}

}  // namespace
}  // namespace ls::server
