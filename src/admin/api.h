#pragma once
// The read API's handlers (/api/v1/...).
#include "server/request_context.h"

namespace ls::admin {

void ApiLicenses(server::RequestContext& ctx);
// /api/v1/licenses/<id>/handouts (the route of the folder /api/v1/licenses/).
void ApiLicenseHandouts(server::RequestContext& ctx);
void ApiComputers(server::RequestContext& ctx);
void ApiDenials(server::RequestContext& ctx);
void ApiOpenApi(server::RequestContext& ctx);

}  // namespace ls::admin
