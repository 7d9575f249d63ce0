#pragma once
// A page as a Viewer sees it: without the controls of what its account may
// not do. The router refuses those requests anyway (RefusedToViewer); this
// only keeps the page from offering them. Which links and forms go is asked
// of the route table, so a new page that marks its changes loses its
// buttons for Viewers without more.
#include <functional>
#include <string>
#include <string_view>

#include "server/request_context.h"

namespace ls::server {

class RouteTable;

// Whether a link to target (a form's action when form is true), as the page
// writes it (relative or from "/", with its query), leads to something the
// viewer is refused.
using RefusedTarget = std::function<bool(std::string_view target, bool form)>;

// The page without the links whose target is refused (and an element
// around one that held nothing else: a menu's <li>, a <p> of one button),
// and with every form whose action is refused made read-only: its submit
// buttons taken out, its fields in a disabled <fieldset>.
std::string WithoutRefusedControls(std::string_view html, const RefusedTarget& refused);

// The test of the route table for the request's Viewer: a link is refused
// when its request would be, a form when its action's route may change
// something. Targets outside this server are never refused.
bool RefusedToViewerAt(const RouteTable& routes, const RequestContext& ctx,
                       std::string_view target, bool form);

}  // namespace ls::server
