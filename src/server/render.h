#pragma once
// Page rendering: marker replacement, the finishing step, escaping and the
// data-table pattern shared by the list pages.
#include <exception>
#include <string>
#include <string_view>

#include "server/request_context.h"

namespace ls::server {

// Replaces every occurrence of marker in ctx.PageText by value, left to
// right. Only the template's own text is searched: text that this or any
// earlier value brought in is never searched again.
void ReplacePlaceholder(std::string_view marker, std::string_view value, RequestContext& ctx);
std::string ReplaceAll(std::string_view text, std::string_view marker, std::string_view value);
// Content type "text/html", "#USERNAME#" filled, PageText becomes the body.
void FinishPage(RequestContext& ctx);
// & < > " as character references; everything else unchanged.
std::string HtmlEscape(std::string_view text);

// The opening markup of every data table (ends inside the open header row).
std::string BuildTableStart();
// "<th data-field=\"F\" data-sortable=\"true\" data-filter-control=\"select\" >C</th>"
std::string HeaderCell(std::string_view field, std::string_view caption);
constexpr std::string_view kToolbarHeaderCell = "<th data-field=\"toolbar\"></th>";
// "<td>" + HtmlEscape(value) + "</td>"
std::string DataCell(std::string_view value);
std::string RowMenuOpen();
constexpr std::string_view kRowMenuClose = "</div></div>";
// The 500 reply with a failure's message; headers set so far stay. A message
// may quote request text, so in an HTML reply it is escaped like any other
// request text on a page (the browser shows the same characters).
void SetFailureReply(HttpResponse& response, std::string_view message);
// The same with the failure's own message (FailureText).
void SetFailureReply(HttpResponse& response, const std::exception& failure);
// The template at ctx.FilePath into ctx.PageText (raises "Cannot open file");
// a template that is not UTF-8 is read as Windows-1252.
void LoadTemplate(RequestContext& ctx);

}  // namespace ls::server
