#include "licensing/endpoint.h"

#include <chrono>
#include <utility>

#include "licensing/alert_events.h"
#include "licensing/get_license.h"
#include "platform/platform.h"
#include "server/database_service.h"
#include "server/guards.h"
#include "server/render.h"
#include "base/metrics.h"
#include "support/alerts.h"

namespace ls::licensing {
namespace {

// Event id of a refused new computer in the event log.
constexpr int kComputerLimitEvent = 3;

}  // namespace

LicenceEndpoint::LicenceEndpoint(server::Database& database, std::mutex& requestLock,
                                 int newComputersPerMinute, GroupCommit::Options options,
                                 std::shared_ptr<AlertEvents> events)
    : newComputersPerMinute_(newComputersPerMinute),
      newComputers_(newComputersPerMinute_),
      commits_([&database]() -> storage::Store& { return database.Data(); }, requestLock,
               options, std::move(events)) {}

// Anyone may ask for a licence, so anyone could fill COMPUTERS: new rows
// per client address and minute are limited, the refusals logged once a
// minute per address.
bool LicenceEndpoint::MayAddComputer(const std::string& peer) {
  const auto now = server::Clock::now();
  if (newComputers_.Take(peer, now)) return true;
  if (newComputers_.ShouldLogRefusal(peer, now)) {
    platform::WriteEvent(platform::ExecutableFileName(), platform::EventType::Warning, 0,
                         kComputerLimitEvent,
                         "Licence requests from " + peer + " asked for more than " +
                             std::to_string(newComputersPerMinute_) +
                             " new computers in a minute; further new computers from this "
                             "address are refused until the minute is over.");
  }
  return false;
}

server::HttpResponse LicenceEndpoint::Reply(const server::RequestServices& services,
                                            std::optional<std::string> encoded) {
  server::HttpResponse response;
  if (!encoded) return response;
  try {
    const server::HttpRequest none;
    server::RequestContext finish{services, none, response};
    finish.PageText = std::move(*encoded);
    server::FinishPage(finish);
  } catch (...) {
    // Half a reply never leaves: the hand-out is stored, the client gets
    // nothing, as with any failure after the commit.
    metrics::CountLicenceRequest(metrics::LicenceOutcome::Failed);
    return server::HttpResponse();
  }
  metrics::CountLicenceRequest(metrics::LicenceOutcome::Served);
  return response;
}

void LicenceEndpoint::Serve(server::RequestContext& ctx) {
  // Measured from here to the reply, the wait for the group's commit included.
  const auto start = std::chrono::steady_clock::now();
  const auto observe = [start] {
    metrics::ObserveLicenceRequest(std::chrono::steady_clock::now() - start);
  };
  std::optional<LicenceRequest> request;
  try {
    request = ReadLicenceRequest(ctx.Request);
  } catch (...) {
  }
  if (!request) {
    metrics::CountLicenceRequest(metrics::LicenceOutcome::Undecodable);
    ctx.Response = Reply(ctx, std::nullopt);
    return observe();
  }
  request->peerAddress = ctx.Request.peerAddress;
  request->mayAddComputer = [this, peer = ctx.Request.peerAddress] { return MayAddComputer(peer); };
  ctx.Response.deferred = [this, observe, services = server::RequestServices(ctx),
                           request = std::move(*request)](server::ReplySink sink) mutable {
    // Every outcome but the reply's own was counted by the group commit.
    auto reply = std::make_shared<server::ReplySink>(std::move(sink));
    const bool taken = commits_.Submit(
        std::move(request), [this, observe, services, reply](std::optional<std::string> encoded) {
          observe();
          (*reply)(Reply(services, std::move(encoded)));
        });
    if (!taken) {
      // The stop began after the request was read: nothing is stored for
      // it, and its client, seeing the connection closed, asks again.
      server::HttpResponse none;
      none.noReply = true;
      (*reply)(std::move(none));
    }
  };
}

std::shared_ptr<LicenceEndpoint> AddRoutes(server::RouteTable& routes,
                                           const server::RequestServices& module,
                                           const GroupCommit::Options& commits,
                                           std::shared_ptr<AlertEvents> events) {
  // The checks below tell what the endpoint noted: one memory for both.
  if (!events) events = std::make_shared<AlertEvents>();
  const auto endpoint =
      std::make_shared<LicenceEndpoint>(module.Database, module.RequestLock,
                                        module.Guards.newComputersPerMinute, commits, events);
  server::Route route;
  route.document = "/getlicense.html";
  route.handler = [endpoint](server::RequestContext& ctx) { endpoint->Serve(ctx); };
  route.signedIn = false;
  route.requestLock = false;
  route.endpoint = true;
  routes.Add(std::move(route));
  routes.writeFailure = [endpoint] { return endpoint->Failure(); };
  routes.onStop.emplace_back([endpoint] { endpoint->Stop(); });
  // The licence checks behind the alerts, only where alerts go somewhere.
  if (alerts::Configured()) {
    const auto checks = std::make_shared<AlertChecks>(
        module.Database, module.RequestLock, [endpoint] { return endpoint->Failure(); },
        std::move(events));
    routes.onStop.emplace_back([checks] { checks->Stop(); });
  }
  return endpoint;
}

}  // namespace ls::licensing
