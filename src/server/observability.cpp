/*
 * Serves the two monitoring answers. Each reply goes through Reply, which fixes utf-8 and no-store
 * on top of the status, type and body. The health answer runs the database check under RequestLock
 * and reports it as JSON with the version. The metrics answer goes to a loopback peer, or to a
 * peer whose Authorization field matches the listener's metrics token, and is a 403 otherwise.
 */
#include "server/observability.h"

#include <mutex>
#include <string>

#include "server/tlsdm.h"
#include "base/metrics.h"
#include "base/json.h"
#include "base/text.h"
#include "base/version.h"

namespace ls::server {
namespace {

void Reply(HttpResponse& response, int status, std::string contentType, std::string body) {
  response.status = status;
  response.contentType = std::move(contentType);
  response.charset = "utf-8";
  response.cacheControl = "no-store";
  response.SetContentText(std::move(body));
}

}  // namespace

// An empty token never matches, so a listener without one admits only loopback. Spaces around the
// token are trimmed: "BEARER  abc " against "abc" matches.
bool BearerTokenMatches(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kScheme = "bearer ";
  if (token.empty() || authorization.size() < kScheme.size() ||
      !AsciiIEquals(authorization.substr(0, kScheme.size()), kScheme))
    return false;
  std::string_view given = authorization.substr(kScheme.size());
  while (!given.empty() && given.front() == ' ') given.remove_prefix(1);
  while (!given.empty() && given.back() == ' ') given.remove_suffix(1);
  return SameSecret(given, token);
}

void ServeHealth(TLSDM& module, const HttpRequest&, HttpResponse& response) {
  std::string problem;
  {
    // The lock covers only the check; the JSON is built after it is released.
    std::lock_guard<std::mutex> lock(module.RequestLock);
    problem = module.Database.CheckDatabase(module.Routes().writeFailure);
  }
  // No path or message: anyone may ask, and the event log has the details.
  const std::string version = JsonString(kVersion);
  // An empty problem text means the database answered.
  if (problem.empty()) {
    Reply(response, 200, "application/json",
          "{\"status\":\"ok\",\"database\":\"ok\",\"version\":" + version + "}");
  } else {
    Reply(response, 503, "application/json",
          "{\"status\":\"unavailable\",\"database\":" + JsonString(problem) +
              ",\"version\":" + version + "}");
  }
}

void ServeMetrics(TLSDM& module, const HttpRequest& request, HttpResponse& response) {
  // The loopback test comes first, so a local scrape never needs the token.
  if (!request.peerLoopback &&
      !BearerTokenMatches(request.authorization, module.Listener.MetricsToken())) {
    Reply(response, 403, "text/plain",
          "Forbidden: /metrics from another host needs the bearer token of the metrics token "
          "file.\n");
    return;
  }
  Reply(response, 200, "text/plain; version=0.0.4", metrics::Render());
}

}  // namespace ls::server
