#pragma once
// Big pages are built after RequestLock is released, and not on the
// connection's thread: a list of 100,000 rows takes seconds to build, and
// that thread serves other connections too (licence replies among them).
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "server/request_context.h"
#include "storage/database.h"

namespace ls::server {

// One thread that runs jobs in the order they came.
class PageBuilder {
 public:
  PageBuilder();
  ~PageBuilder();  // Stop
  PageBuilder(const PageBuilder&) = delete;
  PageBuilder& operator=(const PageBuilder&) = delete;

  // Queues job; false after Stop (nothing queued then).
  bool Post(std::function<void()> job);
  // Lets the job in progress finish, drops the queued ones unrun and ends
  // the thread. A dropped job's reply is never sent: its connection is
  // closed by the server's stop.
  void Stop();

 private:
  void Run();

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

// Builds the rest of a page (reading its data included) without
// RequestLock: releases the lock (ctx.Lock) and calls build with a store of
// its own, opened for reading only (Connection::OpenForReading) on the
// database the server uses. The server's connection and datasets stay
// untouched, so licence groups and other pages go on meanwhile. With a page
// builder (a listening module) the reply is deferred until build has run
// there, over a copy of the request and what ctx holds (the template in
// PageText, UserName, the response so far); otherwise build runs here. A
// failure gives the 500 reply with its message, as in the router.
// Call with RequestLock held, after the gate.
void BuildOutsideLock(RequestContext& ctx,
                      std::function<void(RequestContext&, storage::Store&)> build);

}  // namespace ls::server
