#pragma once
// Big pages are built after RequestLock is released, and not on the
// connection's thread: a list of 100,000 rows takes seconds to build, and
// that thread serves other connections too (licence replies among them).
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>
#include <mutex>
#include <thread>

#include "server/request_context.h"
#include "storage/database.h"

namespace ls::server {

// A few threads that run the jobs of the callers (an account, an API
// token) by turns: one caller's jobs run one at a time, in the order they
// came, and a caller with a job waiting goes after those that waited
// before it, so one caller's heavy lists hold up nobody else's.
class PageBuilder {
 public:
  explicit PageBuilder(size_t threads = kThreads);
  ~PageBuilder();  // Stop
  PageBuilder(const PageBuilder&) = delete;
  PageBuilder& operator=(const PageBuilder&) = delete;

  // Two: a caller's job in progress leaves a thread for the others.
  static constexpr size_t kThreads = 2;

  // Queues the caller's job; false after Stop (nothing queued then).
  bool Post(const std::string& caller, std::function<void()> job);
  // Lets the jobs in progress finish, drops the queued ones unrun and ends
  // the threads. A dropped job's reply is never sent: its connection is
  // closed by the server's stop.
  void Stop();

 private:
  struct Caller {
    std::deque<std::function<void()>> jobs;
    bool running = false;
  };
  void Run();

  std::mutex lock_;
  std::condition_variable wake_;
  std::map<std::string, Caller> callers_;  // those with a job queued or running
  std::deque<std::string> turns_;          // callers with a job queued and none running
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Builds the rest of a page (reading its data included) without
// RequestLock: releases the lock (ctx.Lock) and calls build with a store of
// its own, opened for reading only (Connection::OpenForReading) on the
// database the server uses. The server's connection and datasets stay
// untouched, so licence groups and other pages go on meanwhile. With a page
// builder (a listening module) the reply is deferred until build has run
// there, over a copy of the request and what ctx holds (the template in
// PageText, UserName, the response so far); otherwise build runs here. A
// failure gives the 500 reply with its message, as in the router. The
// caller is ctx.UserName (the account, or the API's "token:NAME"); a page
// whose client has gone (HttpResponse::cancel) is dropped unbuilt, or its
// reading broken off.
// Call with RequestLock held, after the gate.
void BuildOutsideLock(RequestContext& ctx,
                      std::function<void(RequestContext&, storage::Store&)> build);

}  // namespace ls::server
