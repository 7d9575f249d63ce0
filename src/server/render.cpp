#include "server/render.h"

#include <string_view>

#include "server/html_folder.h"
#include "server/role.h"
#include "server/routes.h"
#include "server/viewer_page.h"
#include "storage/database.h"
#include "base/error.h"
#include "base/text.h"

namespace ls::server {

std::string ReplaceAll(std::string_view text, std::string_view marker, std::string_view value) {
  if (marker.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (;;) {
    const size_t at = text.find(marker, from);
    if (at == std::string_view::npos) break;
    out.append(text.substr(from, at - from));
    out.append(value);
    // Go on behind the replaced occurrence: the value is never searched.
    from = at + marker.size();
  }
  out.append(text.substr(from));
  return out;
}

void ReplacePlaceholder(std::string_view marker, std::string_view value, RequestContext& ctx) {
  // Only the template's own text is searched: values put in before (a
  // stored name, a whole table) are never taken for markers.
  ctx.PageText.Replace(marker, value);
}

void FinishPage(RequestContext& ctx) {
  // No charset: the sender supplies ISO-8859-1, the default for text types.
  ctx.Response.contentType = "text/html";
  ctx.Response.charset.clear();
  ReplacePlaceholder("#USERNAME#", HtmlEscape(ctx.UserName), ctx);
  // Pages name the zone their times are in (the server's local time); the
  // name is looked up only for a page that shows it (a licence reply does not).
  if (ctx.PageText.Holds("#TIME_ZONE#"))
    ReplacePlaceholder("#TIME_ZONE#", HtmlEscape(storage::DateTime::ZoneName()), ctx);
  if (ctx.UserRole == Role::Viewer && ctx.Routes) {
    const RouteTable& routes = *ctx.Routes;
    ctx.Response.SetContentText(
        WithoutRefusedControls(ctx.PageText.Text(), [&](std::string_view target, bool form) {
          return RefusedToViewerAt(routes, ctx, target, form);
        }));
    return;
  }
  ctx.Response.SetContentText(ctx.PageText.Text());
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string BuildTableStart() {
  // The attribute names are what the pages' scripts and style sheets expect,
  // "data-toogle" and "data-show-print11" included.
  std::string s;
  s += "<table data-cookie-id-table=\"IdTable\" id=\"table\" data-toogle=\"table\" "
       "data-filter-control=\"true\" data-show-search-clear-button=\"true\" "
       "data-sortable=\"true\" data-remember-order=\"true\" data-pagination=\"true\" "
       "data-search=\"true\" ";
  s += "data-show-columns=\"true\" data-show-fullscreen=\"true\" data-show-print11=\"true\" "
       "data-show-jump-to=\"true\" data-show-export=\"true\" "
       "data-export-types=\"['xlsx','pdf','csv','txt']\" data-reorderable-columns=\"true\" ";
  s += "data-show-pagination-switch=\"true\" bootstrap-table-sticky-header=\"true\" "
       "data-resizable=\"true\" data-show-toggle=\"true\" data-thead-classes=\"thead-light\" "
       "class=\"table table-striped table-bordered table-sm\"><thead><tr>";
  return s;
}

std::string HeaderCell(std::string_view field, std::string_view caption) {
  std::string s = "<th data-field=\"";
  s += field;
  s += "\" data-sortable=\"true\" data-filter-control=\"select\" >";
  s += caption;
  s += "</th>";
  return s;
}

std::string DataCell(std::string_view value) {
  std::string s = "<td>";
  s += HtmlEscape(value);
  s += "</td>";
  return s;
}

std::string RowMenuOpen() {
  std::string s;
  s += "<div class=\"dropdown\" align=\"center\">";
  s += "<button type=\"button\" class=\"btn btn-default dropdown-toggle\" data-toggle=\"dropdown\">";
  s += "<span class=\"fa fa-cog\">";
  s += "</span>";
  s += "</button>";
  s += "<div class=\"dropdown-menu\">";
  return s;
}

void SetFailureReply(HttpResponse& response, std::string_view message) {
  const std::string_view type = response.contentType;
  const bool html = type.empty() || type.rfind("text/html", 0) == 0;
  response.status = 500;
  response.contentFile.clear();
  response.SetContentText(html ? HtmlEscape(message) : std::string(message));
}

void SetFailureReply(HttpResponse& response, const std::exception& failure) {
  SetFailureReply(response, FailureText(failure));
}

void LoadTemplate(RequestContext& ctx) {
  ctx.Template = ReadKeptFile(ctx.Html.Files, ctx.FilePath, ctx.FilePath);
  // Our templates are UTF-8. One that is not was written in the Windows code
  // page (an older installation's own templates), as form bytes that are not
  // UTF-8 are taken to be.
  const std::string& bytes = *ctx.Template;
  ctx.PageText = IsValidUtf8(bytes) ? bytes : Cp1252ToUtf8(bytes);
}

}  // namespace ls::server
