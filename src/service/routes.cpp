#include "service/routes.h"

#include <atomic>
#include <memory>

#include "admin/routes.h"
#include "licensing/alert_events.h"
#include "licensing/endpoint.h"
#include "server/tlsdm.h"
#include "support/alerts.h"

namespace ls::service {
namespace {

alerts::Event ServiceEvent(const char* name, const char* text) {
  alerts::Event e;
  e.name = name;
  e.severity = alerts::Severity::Info;
  e.text = text;
  return e;
}

}  // namespace

server::RouteTable MakeRoutes(server::TLSDM& module) {
  // Alert settings that cannot work fail the start-up, as any bad setting;
  // the senders start before the modules that emit.
  alerts::Configure(module.Settings.alerts, module.Html.FExeDir);
  alerts::Start();
  server::RouteTable routes;
  // The seat and failure events' memory, one per module: noted by the
  // endpoint's group commit, told by the licence checks.
  auto alertEvents = std::make_shared<licensing::AlertEvents>();
  const auto endpoint = licensing::AddRoutes(
      routes, module.Services(),
      GroupCommit::OptionsOf(module.Settings.licence, module.Settings.licensing),
      std::move(alertEvents));
  auto console = std::make_shared<admin::ConsoleState>();
  // The console's licence edits reach the endpoint's reply cache only here.
  const std::weak_ptr<licensing::LicenceEndpoint> weak = endpoint;
  console->DropLicenceReply = [weak](int64_t licenseId) {
    if (const auto e = weak.lock()) e->DropReply(licenseId);
  };
  admin::AddRoutes(routes, std::move(console));
  if (alerts::Configured() && alerts::CurrentOptions().serviceEvents)
    routes.onStarted.emplace_back(
        [] { alerts::Emit(ServiceEvent("service.started", "The licensing server started.")); });
  // Last of the stops: the modules' alerts are queued by then, and go out
  // within the senders' grace.
  routes.onStop.emplace_back([stopped = std::make_shared<std::atomic<bool>>(false)] {
    if (stopped->exchange(true)) return;
    if (alerts::Configured() && alerts::CurrentOptions().serviceEvents)
      alerts::Emit(ServiceEvent("service.stopping", "The licensing server is stopping."));
    alerts::Stop();
  });
  return routes;
}

}  // namespace ls::service
