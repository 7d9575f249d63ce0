#include "server/page_builder.h"

#include <memory>
#include <utility>

#include "platform/platform.h"
#include "server/render.h"
#include "server/database_service.h"
#include "base/error.h"

namespace ls::server {

PageBuilder::PageBuilder() : thread_([this] { Run(); }) {}

PageBuilder::~PageBuilder() { Stop(); }

bool PageBuilder::Post(std::function<void()> job) {
  {
    const std::lock_guard<std::mutex> guard(lock_);
    if (stopping_) return false;
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void PageBuilder::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    const std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void PageBuilder::Run() {
  // A list of 100,000 rows takes a core for seconds; licence requests and
  // the other pages go first.
  platform::LowerThreadPriority();
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lk(lock_);
      wake_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

namespace {

using Build = std::function<void(RequestContext&, storage::Store&)>;

void ReadAndBuild(RequestContext& ctx, const storage::Location& location, const Build& build) {
  const auto reader = Database::OpenReader(location);
  build(ctx, *reader);
}

// What a deferred build needs of its request, kept until it has run.
struct DeferredBuild {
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
    try {
      ReadAndBuild(ctx, location, build);
      response.EncodeContent();
    } catch (const std::exception& e) {
      SetFailureReply(response, e);
    } catch (...) {
      SetFailureReply(response, "The page could not be built.");
    }
  }

  HttpRequest request;
  HttpResponse response;
  RequestContext ctx;
  storage::Location location;
  Build build;
};

}  // namespace

void BuildOutsideLock(RequestContext& ctx, Build build) {
  storage::Location location = ctx.Database.DataLocation();
  if (ctx.Lock && ctx.Lock->owns_lock()) ctx.Lock->unlock();
  PageBuilder* builder = ctx.Pages;
  if (!builder) return ReadAndBuild(ctx, location, build);
  auto job = std::make_shared<DeferredBuild>(ctx, std::move(location), std::move(build));
  ctx.Response = HttpResponse();
  ctx.Response.deferred = [builder, job](ReplySink sink) {
    const bool queued = builder->Post([job, sink] {
      job->Run();
      sink(std::move(job->response));
    });
    if (!queued) throw Error("The server is stopping; the page was not built.");
  };
}

}  // namespace ls::server
