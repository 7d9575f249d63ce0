/*
 * Finds request values by name and chooses the bytes a response sends. Each lookup scans its list
 * in order and returns the first match. Parameter and cookie names are compared without regard to
 * ASCII case, while header names must match exactly. EncodedContent picks the bytes from shared
 * content, text that is already UTF-8 or encoded, or a Latin-1 conversion, and EncodeContent
 * stores that result once.
 */
#include "server/http_types.h"

#include "base/text.h"

namespace ls::server {

std::string HttpRequest::Param(std::string_view name) const {
  for (const auto& [key, value] : params)
    if (AsciiIEquals(key, name)) return value;
  return {};
}

bool HttpRequest::HasParam(std::string_view name) const {
  for (const auto& param : params)
    if (AsciiIEquals(param.first, name)) return true;
  return false;
}

std::optional<std::string> HttpRequest::Cookie(std::string_view name) const {
  for (const auto& [key, value] : cookies)
    if (AsciiIEquals(key, name)) return value;
  return std::nullopt;
}

std::string HttpRequest::BodyParam(std::string_view name) const {
  // Body parameters are the first bodyParamCount entries of params; the second bound stops a count
  // larger than the vector from reading past its end.
  for (size_t i = 0; i < bodyParamCount && i < params.size(); ++i)
    if (AsciiIEquals(params[i].first, name)) return params[i].second;
  return {};
}

std::optional<std::string> HttpRequest::Header(std::string_view name) const {
  // Exact comparison: the stored names are lower case, so a caller passing "Host" finds nothing.
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return std::nullopt;
}

bool IsTextType(std::string_view type) {
  return type.size() >= 5 && AsciiIEquals(type.substr(0, 5), "text/");
}

std::string EncodedContent(const HttpResponse& r) {
  if (r.sharedContent) return *r.sharedContent;
  if (r.contentEncoded || AsciiIEquals(r.charset, "UTF-8")) return r.contentText;
  // "image/png" without a charset goes out byte for byte, while "text/plain" or an empty type
  // without one is converted to ISO-8859-1.
  if (r.charset.empty() && !r.contentType.empty() && !IsTextType(r.contentType))
    return r.contentText;
  return Utf8ToLatin1Html(r.contentText);
}

void HttpResponse::EncodeContent() {
  // Once contentEncoded is set, a second call changes nothing, so the text is never converted
  // twice.
  if (!hasContent || contentEncoded) return;
  contentText = EncodedContent(*this);
  contentEncoded = true;
}

}  // namespace ls::server
