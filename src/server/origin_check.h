#pragma once
// Cross-site request forgery: whether a request that changes something says
// that it comes from a page of this server. Browsers tell where a request
// comes from (Sec-Fetch-Site, else Origin, else Referer); a request that
// names another origin is refused. One that names none (a script, an old
// client) passes: the session cookie, SameSite=Strict, still has to match.
#include "server/http_types.h"

namespace ls::server {

// True unless the request says it was made by another origin: Sec-Fetch-Site
// other than "same-origin" or "none" (a sibling host is "same-site", still
// another origin), else an Origin, else a Referer whose scheme, host and port
// differ from this request's (the Host field, http or https as it arrived).
bool FromOwnOrigin(const HttpRequest& request);

}  // namespace ls::server
