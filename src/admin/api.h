#pragma once
// The read API's handlers (/api/v1/...).
#include "server/request_context.h"

namespace ls::admin {

class ConsoleState;

// The lists' handlers take the console's state, which keeps their totals.
void ApiLicenses(server::RequestContext& ctx, ConsoleState& console);
// /api/v1/licenses/<id>/handouts (the route of the folder /api/v1/licenses/).
void ApiLicenseHandouts(server::RequestContext& ctx, ConsoleState& console);
void ApiComputers(server::RequestContext& ctx, ConsoleState& console);
void ApiDenials(server::RequestContext& ctx, ConsoleState& console);
void ApiOpenApi(server::RequestContext& ctx);

}  // namespace ls::admin
