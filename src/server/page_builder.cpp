/*
 * Runs big page builds on a few low-priority threads, taking turns between callers. Post queues a
 * caller's job and puts that caller on turns_ when it has nothing queued or running. Run takes the
 * next caller from turns_, runs one job outside lock_, then either re-queues the caller or forgets
 * it. BuildOutsideLock releases RequestLock and moves the request's state into a DeferredBuild.
 * The response's deferred step then posts it, so the page is read with its own store and sent
 * through the sink.
 */
#include "server/page_builder.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "platform/platform.h"
#include "server/render.h"
#include "server/database_service.h"
#include "base/error.h"
#include "base/metrics.h"

namespace ls::server {

PageBuilder::PageBuilder(size_t threads) {
  // Asking for 0 threads still gives one.
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) threads_.emplace_back([this] { Run(); });
}

PageBuilder::~PageBuilder() { Stop(); }

bool PageBuilder::Post(const std::string& caller, std::function<void()> job) {
  {
    const std::lock_guard<std::mutex> guard(lock_);
    if (stopping_) return false;
    Caller& c = callers_[caller];
    c.jobs.push_back(std::move(job));
    // Example: two posts by "a" while idle put "a" on turns_ once. A running caller is put back by
    // Run instead.
    if (!c.running && c.jobs.size() == 1) turns_.push_back(caller);
  }
  wake_.notify_one();
  return true;
}

void PageBuilder::Stop() {
  std::map<std::string, Caller> dropped;
  {
    const std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    // The queued jobs leave callers_ under the lock but are destroyed only when Stop returns,
    // outside it.
    dropped.swap(callers_);
    turns_.clear();
  }
  wake_.notify_all();
  for (auto& thread : threads_)
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

void PageBuilder::Run() {
  // A list of 100,000 rows takes a core for seconds; licence requests and
  // the other pages go first.
  platform::LowerThreadPriority();
  std::unique_lock<std::mutex> lk(lock_);
  for (;;) {
    wake_.wait(lk, [this] { return stopping_ || !turns_.empty(); });
    if (stopping_) return;
    const std::string caller = std::move(turns_.front());
    turns_.pop_front();
    Caller& c = callers_[caller];
    std::function<void()> job = std::move(c.jobs.front());
    c.jobs.pop_front();
    // While running, Post adds no second turn for this caller, so its jobs never run in parallel.
    c.running = true;
    lk.unlock();
    job();
    job = nullptr;  // what it held goes before the next turn
    lk.lock();
    // After Stop, callers_ was emptied; returning here keeps callers_[caller] from creating an
    // entry again.
    if (stopping_) return;
    Caller& after = callers_[caller];
    after.running = false;
    if (after.jobs.empty()) {
      callers_.erase(caller);
    } else {
      // Going to the back lets callers who waited meanwhile run first.
      turns_.push_back(caller);
      wake_.notify_one();
    }
  }
}

namespace {

using Build = std::function<void(RequestContext&, storage::Store&)>;

void ReadAndBuild(RequestContext& ctx, const storage::Location& location, const Build& build,
                  const std::shared_ptr<CancelToken>& cancel = nullptr) {
  const auto reader = Database::OpenReader(location);
  if (cancel) reader->adc.WatchCancel(cancel);
  build(ctx, *reader);
}

// What a deferred build needs of its request, kept until it has run.
struct DeferredBuild {
  // The request is copied and the response moved in, and ctx is rebuilt over these members, so the
  // build outlives the router's request and response.
  DeferredBuild(RequestContext& from, storage::Location where, Build b)
      : request(from.Request),
        response(std::move(from.Response)),
        ctx{from, request, response},
        location(std::move(where)),
        build(std::move(b)) {
    ctx.Document = std::move(from.Document);
    ctx.FilePath = std::move(from.FilePath);
    ctx.UserName = std::move(from.UserName);
    // Not the session: it may end while the page is built.
    ctx.UserRole = from.UserRole;
    ctx.Routes = from.Routes;
    ctx.PageText = std::move(from.PageText);
    ctx.TableHtml = std::move(from.TableHtml);
    ctx.RecordId = from.RecordId;
  }

  void Run() {
    // Nobody waits for it any more: not read at all.
    if (cancel->Cancelled()) {
      metrics::CountAbandonedPage();
      SetFailureReply(response, "The page was not built: its client had gone.");
      return;
    }
    try {
      ReadAndBuild(ctx, location, build, cancel);
      response.EncodeContent();
    } catch (const std::exception& e) {
      SetFailureReply(response, e);
      // A failure after the client left is taken as reading broken off through WatchCancel.
      if (cancel->Cancelled()) metrics::CountAbandonedPage();
    } catch (...) {
      SetFailureReply(response, "The page could not be built.");
    }
  }

  HttpRequest request;
  HttpResponse response;
  RequestContext ctx;
  storage::Location location;
  Build build;
  std::shared_ptr<CancelToken> cancel = std::make_shared<CancelToken>();
};

}  // namespace

void BuildOutsideLock(RequestContext& ctx, Build build) {
  storage::Location location = ctx.Database.DataLocation();
  if (ctx.Lock && ctx.Lock->owns_lock()) ctx.Lock->unlock();
  PageBuilder* builder = ctx.Pages;
  // Without a builder, build runs here and fills ctx.Response directly.
  if (!builder) return ReadAndBuild(ctx, location, build);
  auto job = std::make_shared<DeferredBuild>(ctx, std::move(location), std::move(build));
  // The router's response stays empty. The built one reaches the client through sink, and the
  // shared cancel lets the server mark the client gone.
  ctx.Response = HttpResponse();
  ctx.Response.cancel = job->cancel;
  // The caller comes from the job's copy, because ctx.UserName was moved into it.
  ctx.Response.deferred = [builder, job, caller = job->ctx.UserName](ReplySink sink) {
    const bool queued = builder->Post(caller, [job, sink] {
      job->Run();
      sink(std::move(job->response));
    });
    // When Post refuses the job, the throw turns the stop into a failure of this request.
    if (!queued) throw Error("The server is stopping; the page was not built.");
  };
}

}  // namespace ls::server
