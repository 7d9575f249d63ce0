#pragma once
// The console's documents for the route table: the sign-in and its gate,
// the start page, the password pages and the licence, computer and user
// pages.
#include "server/routes.h"

namespace ls::admin {

void AddRoutes(server::RouteTable& routes);

}  // namespace ls::admin
