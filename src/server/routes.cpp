#include "server/routes.h"

#include "base/error.h"

namespace ls::server {

bool RefusedToViewer(const Route& route, const RequestContext& ctx) {
  return (route.changes && route.changes(ctx)) ||
         (route.forAdministrators && route.forAdministrators(ctx));
}

void RouteTable::Add(Route route) {
  if (Find(route.document)) throw Error("The document " + route.document + " has a route already");
  routes_.push_back(std::move(route));
}

const Route* RouteTable::Find(std::string_view document) const {
  for (const auto& route : routes_)
    if (route.document == document) return &route;
  return nullptr;
}

}  // namespace ls::server
