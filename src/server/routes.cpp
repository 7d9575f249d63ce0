/*
 * Keeps routes in the order they were added, refusing a second route for the same document, and
 * finds a request's route by exact match first, then by the first prefix route it extends.
 */
#include "server/routes.h"

#include <algorithm>

#include "base/error.h"

namespace ls::server {

bool RefusedToViewer(const Route& route, const RequestContext& ctx) {
  return (route.changes && route.changes(ctx)) ||
         (route.forAdministrators && route.forAdministrators(ctx));
}

void RouteTable::Add(Route route) {
  const bool taken = std::any_of(routes_.begin(), routes_.end(),
                                 [&](const Route& r) { return r.document == route.document; });
  if (taken) throw Error("The document " + route.document + " has a route already");
  routes_.push_back(std::move(route));
}

const Route* RouteTable::Find(std::string_view document) const {
  for (const auto& route : routes_)
    if (route.document == document) return &route;
  // Reached only when no exact match exists; a prefix matches strictly longer documents, so with
  // nested prefixes the one added first wins.
  for (const auto& route : routes_)
    if (route.prefix && document.size() > route.document.size() &&
        document.starts_with(route.document))
      return &route;
  return nullptr;
}

}  // namespace ls::server
