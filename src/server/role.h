#pragma once
// What a signed-in account may do in the console. Every session carries one
// (Session::role); the router refuses a Viewer whatever its route marks as a
// change or as for administrators (RefusedToViewer in server/routes.h).
#include <string_view>

namespace ls::server {

enum class Role {
  // Everything: every page, every save, delete and release.
  Administrator,
  // Every list, usage, seat, denial and report page; no change of any kind.
  Viewer,
};

// "Administrator" or "Viewer": the word the audit trail, the pages and the
// USER_ROLES table use.
constexpr std::string_view RoleName(Role role) {
  return role == Role::Viewer ? "Viewer" : "Administrator";
}

}  // namespace ls::server
