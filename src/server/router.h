#pragma once
#include "server/http_types.h"

namespace ls::server {

class TLSDM;

// The router: every GET, HEAD and POST goes through it. It serves the
// module's route table (TLSDM::Routes), the HTML folder's files for any
// other document, and the monitoring documents; RequestLock is taken as the
// routes say.
void IdHTTPServerCommandGet(TLSDM& module, const HttpRequest& request, HttpResponse& response);

}  // namespace ls::server
