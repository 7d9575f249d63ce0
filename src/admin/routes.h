#pragma once
// The console's documents for the route table: the sign-in and its gate,
// the start page, the password pages and the licence, computer and user
// pages.
#include <memory>

#include "admin/console_state.h"
#include "server/routes.h"

namespace ls::admin {

// The pages keep what they keep between requests in console.
void AddRoutes(server::RouteTable& routes, std::shared_ptr<ConsoleState> console);

}  // namespace ls::admin
