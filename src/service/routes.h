#pragma once
// The composition root's route table: every module's documents over one
// server module. The service, the router's tests and the fuzz target all
// serve this one table.
#include "server/routes.h"

namespace ls::server {
class TLSDM;
}

namespace ls::service {

// The licence endpoint and the console, over module (a TLSDM::RouteMaker).
server::RouteTable MakeRoutes(server::TLSDM& module);

}  // namespace ls::service
