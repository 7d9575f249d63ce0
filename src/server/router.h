#pragma once
#include "server/http_types.h"

namespace ls::server {

class TLSDM;

// The router: every GET, HEAD and POST goes through it, under RequestLock.
void IdHTTPServerCommandGet(TLSDM& module, const HttpRequest& request, HttpResponse& response);

}  // namespace ls::server
