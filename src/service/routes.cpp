#include "service/routes.h"

#include <memory>

#include "admin/routes.h"
#include "licensing/endpoint.h"
#include "server/tlsdm.h"

namespace ls::service {

server::RouteTable MakeRoutes(server::TLSDM& module) {
  server::RouteTable routes;
  licensing::AddRoutes(routes, module.Services());
  admin::AddRoutes(routes, std::make_shared<admin::ConsoleState>());
  return routes;
}

}  // namespace ls::service
