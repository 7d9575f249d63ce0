/*
 * Rewrites a page's HTML text with a small scanner instead of a parser. Tags are found by
 * case-insensitive search, and a tag's end by a quote-aware scan for ">". Attributes are read from
 * the tag's own text. WithoutRefusedControls makes two passes: first over forms, where a refused
 * form's body goes into a disabled fieldset without its submit buttons, then over links in that
 * rewritten text, where each refused link is cut along with a lone li or p around it.
 * RefusedToViewerAt decides a target by building a GET request for it and asking RefusedToViewer
 * about the route the table finds.
 */
#include "server/viewer_page.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "server/http/exchange.h"
#include "server/http_types.h"
#include "server/routes.h"

namespace ls::server {
namespace {

// tolower gets an unsigned char value, so bytes above 127 are never passed as negative numbers.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// word must already be lower case, because only text's characters are lowered; a word that would
// run past the end of text is no match.
bool StartsWithNoCase(std::string_view text, size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (Lower(text[at + i]) != word[i]) return false;
  return true;
}

// Tries each start in turn; npos when fewer than word.size() characters remain after from.
size_t FindNoCase(std::string_view text, std::string_view word, size_t from) {
  for (size_t i = from; i + word.size() <= text.size(); ++i)
    if (StartsWithNoCase(text, i, word)) return i;
  return std::string_view::npos;
}

// Where an element's opening tag "<name" starts at or after from (followed
// by a blank, "/" or ">"); npos when none.
size_t FindTag(std::string_view html, std::string_view name, size_t from) {
  // Searching "<a" also finds "<abbr" or "<area", so the character after the name must be a blank,
  // ">" or "/".
  const std::string open = "<" + std::string(name);
  for (size_t at = FindNoCase(html, open, from); at != std::string_view::npos;
       at = FindNoCase(html, open, at + 1)) {
    const size_t after = at + open.size();
    // A name at the very end of the text, with nothing after it, is not reported as a tag.
    if (after < html.size() && (std::isspace(static_cast<unsigned char>(html[after])) ||
                                html[after] == '>' || html[after] == '/'))
      return at;
  }
  return std::string_view::npos;
}

// The end of the tag that starts at at (one past its ">"), quotes respected.
size_t TagEnd(std::string_view html, size_t at) {
  // quote holds the open quote character, 0 outside quotes, so a ">" inside an attribute value
  // does not end the tag.
  char quote = 0;
  for (size_t i = at + 1; i < html.size(); ++i) {
    const char c = html[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  // An unclosed tag runs to the end of the text.
  return html.size();
}

// An attribute's value in one tag (its text as written, character
// references included); nullopt when the tag has none.
std::optional<std::string> Attribute(std::string_view tag, std::string_view name) {
  // Skips the element's name: scanning starts at the first blank, "/" or ">" after "<name".
  size_t i = tag.find_first_of(" \t\r\n/>");
  while (i != std::string_view::npos && i < tag.size()) {
    while (i < tag.size() && (std::isspace(static_cast<unsigned char>(tag[i])) || tag[i] == '/'))
      ++i;
    const size_t nameStart = i;
    while (i < tag.size() && !std::isspace(static_cast<unsigned char>(tag[i])) && tag[i] != '=' &&
           tag[i] != '>' && tag[i] != '/')
      ++i;
    // An empty name (at ">", at the end, or at a stray "=") ends the scan with no value.
    if (i == nameStart) return std::nullopt;
    const std::string_view attr = tag.substr(nameStart, i - nameStart);
    while (i < tag.size() && std::isspace(static_cast<unsigned char>(tag[i]))) ++i;
    // An attribute without "=" yields an empty string, which is not the same as nullopt (no such
    // attribute).
    std::string value;
    if (i < tag.size() && tag[i] == '=') {
      ++i;
      while (i < tag.size() && std::isspace(static_cast<unsigned char>(tag[i]))) ++i;
      if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
        const char quote = tag[i++];
        // An unclosed quote takes the rest of the tag; i then passes tag.size() and the loop ends.
        const size_t end = tag.find(quote, i);
        const size_t stop = end == std::string_view::npos ? tag.size() : end;
        value = std::string(tag.substr(i, stop - i));
        i = stop + 1;
      } else {
        const size_t start = i;
        while (i < tag.size() && !std::isspace(static_cast<unsigned char>(tag[i])) && tag[i] != '>')
          ++i;
        value = std::string(tag.substr(start, i - start));
      }
    }
    // name must be lower case; only the attribute's name as written is lowered.
    bool same = attr.size() == name.size();
    for (size_t k = 0; same && k < name.size(); ++k) same = Lower(attr[k]) == name[k];
    if (same) return value;
  }
  return std::nullopt;
}

// The whole element that opens at at: up to the end of its closing tag
// (elements of one name do not nest here: links, buttons, forms).
size_t ElementEnd(std::string_view html, size_t at, std::string_view name) {
  // The close is searched after the opening tag. For "<a href=x>Go</a>" at 0, TagEnd is 10, "</a"
  // is at 12, and the result is 16; without a close, only the opening tag counts.
  const size_t close = FindNoCase(html, "</" + std::string(name), TagEnd(html, at));
  if (close == std::string_view::npos) return TagEnd(html, at);
  return TagEnd(html, close);
}

bool IsBlank(std::string_view text) {
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

// The span [from, to) widened to the element around it when that element
// holds nothing else (but blanks): a <li> of a menu, a <p> of one button.
std::pair<size_t, size_t> WithLoneParent(std::string_view html, size_t from, size_t to) {
  // Both tries look at the same nearest tag before from; only the name test differs, so the loop
  // accepts that tag when it is an li or a p.
  for (std::string_view parent : {"li", "p"}) {
    size_t open = html.rfind('<', from == 0 ? 0 : from - 1);
    if (open == std::string_view::npos || from == 0) return {from, to};
    const size_t openEnd = TagEnd(html, open);
    // The "<" found must open a tag that ends at or before from, with only blanks between its end
    // and the span.
    if (openEnd > from || !IsBlank(html.substr(openEnd, from - openEnd))) return {from, to};
    const std::string_view tag = html.substr(open, openEnd - open);
    // A longer name such as "<link" or "<param" starts the same way, so an alphanumeric character
    // right after the name rules the tag out.
    if (!StartsWithNoCase(tag, 0, "<" + std::string(parent)) ||
        (tag.size() > parent.size() + 1 && std::isalnum(static_cast<unsigned char>(tag[parent.size() + 1]))))
      continue;
    const std::string close = "</" + std::string(parent);
    size_t after = to;
    while (after < html.size() && std::isspace(static_cast<unsigned char>(html[after]))) ++after;
    // Only blanks may lie between the span and the parent's closing tag. "<li> <a href=x>X</a>
    // </li>" widens to the whole li.
    if (!StartsWithNoCase(html, after, close)) return {from, to};
    return {open, TagEnd(html, after)};
  }
  return {from, to};
}

// A button that submits its form: type "submit", or none (the default).
bool Submits(std::string_view tag, bool isInput) {
  // Without a type, an input counts as "text" and a button as "submit"; an input of type "image"
  // submits too.
  const auto type = Attribute(tag, "type");
  std::string t;
  for (char c : type.value_or(isInput ? "text" : "submit")) t += Lower(c);
  return t == "submit" || (isInput && t == "image");
}

// A refused form's body: without its submit buttons.
std::string WithoutSubmitButtons(std::string_view body) {
  std::string out;
  size_t pos = 0;
  while (pos < body.size()) {
    // Both searches start at pos; npos is the largest size_t, so min picks the nearer tag, or npos
    // when neither remains.
    const size_t button = FindTag(body, "button", pos);
    const size_t input = FindTag(body, "input", pos);
    const size_t at = std::min(button, input);
    if (at == std::string_view::npos) break;
    const bool isInput = at == input;
    const size_t tagEnd = TagEnd(body, at);
    const std::string_view tag = body.substr(at, tagEnd - at);
    out.append(body.substr(pos, at - pos));
    if (Submits(tag, isInput)) {
      // A submitting input is dropped as its tag alone; a submitting button is dropped through its
      // "</button".
      pos = isInput ? tagEnd : ElementEnd(body, at, "button");
    } else {
      out.append(tag);
      pos = tagEnd;
    }
  }
  out.append(body.substr(pos));
  return out;
}

}  // namespace

std::string WithoutRefusedControls(std::string_view html, const RefusedTarget& refused) {
  // The forms first: a link inside a refused form stays (its Cancel).
  std::string formsDone;
  size_t pos = 0;
  while (pos < html.size()) {
    // Forms are handled before links so that the links inside a refused form, such as its Cancel,
    // are kept.
    const size_t at = FindTag(html, "form", pos);
    if (at == std::string_view::npos) break;
    const size_t openEnd = TagEnd(html, at);
    const size_t end = ElementEnd(html, at, "form");
    const auto action = Attribute(html.substr(at, openEnd - at), "action");
    // The form's opening tag is copied unchanged; only its body may be rewritten.
    formsDone.append(html.substr(pos, openEnd - pos));
    const size_t close = FindNoCase(html, "</form", openEnd);
    // Without a closing tag, ElementEnd returns openEnd, so the body is empty and the form's
    // content is copied by the next round or the final append.
    const size_t bodyEnd = close == std::string_view::npos || close > end ? end : close;
    const std::string_view body = html.substr(openEnd, bodyEnd - openEnd);
    // A form without an action is left as it is; the action is tested as written, character
    // references included.
    if (action && refused(*action, true)) {
      formsDone += "<fieldset disabled>";
      formsDone += WithoutSubmitButtons(body);
      formsDone += "</fieldset>";
    } else {
      formsDone.append(body);
    }
    // Copies the form's closing tag, which lies between bodyEnd and end.
    formsDone.append(html.substr(bodyEnd, end - bodyEnd));
    pos = end;
  }
  formsDone.append(html.substr(pos));

  const std::string_view page = formsDone;
  std::string out;
  pos = 0;
  // Text is copied only when a cut is made, so out lags pos until the final append.
  size_t kept = 0;  // page[kept, ...) is not yet in out
  while (pos < page.size()) {
    const size_t at = FindTag(page, "a", pos);
    if (at == std::string_view::npos) break;
    const size_t tagEnd = TagEnd(page, at);
    const auto href = Attribute(page.substr(at, tagEnd - at), "href");
    const size_t end = ElementEnd(page, at, "a");
    if (href && refused(*href, false)) {
      auto [from, to] = WithLoneParent(page, at, end);
      // A widened span may start before text already copied; falling back to the link's own start
      // keeps the output in order.
      if (from < kept) from = at;  // never take back what is already out
      out.append(page.substr(kept, from - kept));
      kept = to;
      pos = to;
    } else {
      // A kept link is not skipped as a whole, so the scan resumes right after its opening tag.
      pos = tagEnd;
    }
  }
  out.append(page.substr(kept));
  return out;
}

bool RefusedToViewerAt(const RouteTable& routes, const RequestContext& ctx,
                       std::string_view target, bool form) {
  // Only this server's own documents: a relative path, or one from "/".
  if (target.empty() || target[0] == '#' || target.find("://") != std::string_view::npos ||
      target.substr(0, 2) == "//")
    return false;
  // A colon before any "/", "?" or "#" marks a scheme. "a/b:c" is still a path.
  const size_t colon = target.find(':');
  const size_t stop = target.find_first_of("/?#");
  if (colon != std::string_view::npos && (stop == std::string_view::npos || colon < stop))
    return false;  // mailto:, javascript:, ...
  const size_t queryAt = target.find('?');
  const size_t hashAt = target.find('#');
  // The document is the text before the first "?" or "#"; with neither, min returns npos and the
  // whole target is taken.
  std::string document(target.substr(0, std::min(queryAt, hashAt)));
  // A relative target is read from the root: "edit?id=3" becomes "/edit", not a path under the
  // page's folder.
  if (document.empty() || document[0] != '/') document.insert(0, "/");
  const Route* route = routes.Find(document);
  // A document with no route, such as a static file, is never refused.
  if (!route) return false;
  // A form aimed at a route that changes something is refused without asking the route's test.
  if (form && route->changes) return true;
  HttpRequest request;
  request.method = "GET";
  request.document = document;
  // The query runs up to a "#" that comes after it; otherwise it runs to the end.
  if (queryAt != std::string_view::npos) {
    std::string query(target.substr(queryAt + 1, hashAt == std::string_view::npos || hashAt < queryAt
                                                       ? std::string_view::npos
                                                       : hashAt - queryAt - 1));
    // The page writes "&" between parameters as "&amp;".
    for (size_t amp = query.find("&amp;"); amp != std::string::npos; amp = query.find("&amp;", amp + 1))
      query.replace(amp, 5, "&");
    http_detail::AppendParams(query, request.params);
  }
  // The probe needs a response to bind to; scratch is dropped once the test returns.
  HttpResponse scratch;
  // The probe is the viewer's context over the GET request built here, so RefusedToViewer judges
  // the link as if it were followed.
  const RequestContext probe{ctx, request, scratch};
  return RefusedToViewer(*route, probe);
}

}  // namespace ls::server
