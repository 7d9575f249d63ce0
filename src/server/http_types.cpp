#include "server/http_types.h"

#include "support/text.h"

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

}  // namespace ls::server
