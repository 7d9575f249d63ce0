#include "server/origin_check.h"

#include <string>
#include <string_view>

#include "base/text.h"

namespace ls::server {
namespace {

// "scheme://host[:port]" in lower case with the scheme's default port
// written out, so "http://Host" and "http://host:80" compare equal; empty
// when the text is no such origin.
std::string Normalise(std::string_view scheme, std::string_view authority) {
  if (authority.empty() || authority.find_first_of("/?#@ ") != std::string_view::npos) return {};
  std::string out = AsciiLower(scheme) + "://" + AsciiLower(authority);
  // A port follows the last ':' unless that colon is inside an IPv6 literal.
  const size_t colon = authority.rfind(':');
  const size_t bracket = authority.rfind(']');
  const bool hasPort = colon != std::string_view::npos &&
                       (bracket == std::string_view::npos || colon > bracket);
  if (!hasPort) out += AsciiIEquals(scheme, "https") ? ":443" : ":80";
  return out;
}

// The origin of an absolute http(s) URL ("https://h:1/x?y" -> "https://h:1").
std::string OriginOfUrl(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  const std::string_view scheme = url.substr(0, sep);
  if (!AsciiIEquals(scheme, "http") && !AsciiIEquals(scheme, "https")) return {};
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  return Normalise(scheme, rest);
}

}  // namespace

bool FromOwnOrigin(const HttpRequest& request) {
  if (const auto site = request.Header("sec-fetch-site"))
    return AsciiIEquals(*site, "same-origin") || AsciiIEquals(*site, "none");
  const auto host = request.Header("host");
  const std::string own = host ? Normalise(request.secure ? "https" : "http", *host) : std::string();
  if (const auto origin = request.Header("origin")) {
    // "null" (a sandboxed frame, a redirect across origins) is no origin of ours.
    return !own.empty() && OriginOfUrl(*origin) == own;
  }
  if (const auto referer = request.Header("referer")) {
    return !own.empty() && OriginOfUrl(*referer) == own;
  }
  return true;
}

}  // namespace ls::server
