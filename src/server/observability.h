#pragma once
// "/health" and "/metrics": for monitoring, outside the sign-in gate, with
// no cookies either way.
#include "server/http_types.h"

namespace ls::server {

class TLSDM;

// 200 {"status":"ok","database":"ok","version":"..."} when the database
// answers a trivial query; 503 with "database" telling what is wrong.
// Takes RequestLock.
void ServeHealth(TLSDM& module, const HttpRequest& request, HttpResponse& response);
// The metrics in the Prometheus text format 0.0.4. Loopback peers always;
// others only with "Authorization: Bearer <token>" of the metrics token
// file, 403 otherwise. Takes no lock.
void ServeMetrics(TLSDM& module, const HttpRequest& request, HttpResponse& response);

// Whether an Authorization field carries exactly this bearer token (the
// scheme without regard to case; the token compared in constant time).
bool BearerTokenMatches(std::string_view authorization, std::string_view token);

}  // namespace ls::server
