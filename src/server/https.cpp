/*
 * Turns the [https] settings into absolute file paths and into the set of hosts that a redirect
 * from plain HTTP may name, then builds that redirect. HostOf takes a bare host from a Host field,
 * or an empty string when the field does not have that form. HttpsHosts::Known checks the host
 * against the configured names, this machine's names, loopback, the local address and the
 * certificate. When the check fails, HttpsLocation uses the address the connection came to, so a
 * host that passed none of these checks never reaches the Location.
 */
#include "server/https.h"

#include <cctype>

#include "platform/platform.h"
#include "base/error.h"
#include "support/settings.h"
#include "base/text.h"

namespace ls::server {
namespace {

// A file named in the settings: relative names are in the Settings folder.
std::string InSettingsFolder(const std::string& name) {
  // Empty and absolute names are kept as they are; "server.pem" becomes ExecutableDir() +
  // "/Settings/server.pem".
  if (name.empty() || name.front() == '/') return name;
  return platform::ExecutableDir() + "/Settings/" + name;
}

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// A host name or IPv4 address as a Host field carries it; anything else
// (blanks, "@", "/", a user part) is not copied into a Location.
bool IsPlainHost(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_')
      return false;
  return true;
}

bool IsIpv6Literal(std::string_view s) {
  if (s.size() < 2 || s.size() > 47) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
  return s.find(':') != std::string_view::npos;
}

// The host of a Host field in URL form (an IPv6 address in brackets), its
// port dropped; empty when it is no host.
std::string HostOf(std::string_view field) {
  if (field.starts_with('[')) {
    const size_t close = field.find(']');
    if (close == std::string_view::npos) return {};
    const std::string_view rest = field.substr(close + 1);
    // After the bracket, only nothing, a lone ":" or ":digits" is accepted: "[::1]:8443" gives
    // "[::1]", while "[::1]x" gives "".
    if (!rest.empty() && !(rest.front() == ':' && (rest.size() == 1 || IsDigits(rest.substr(1)))))
      return {};
    const std::string_view address = field.substr(1, close - 1);
    return IsIpv6Literal(address) ? "[" + std::string(address) + "]" : std::string();
  }
  // Splitting at the first colon means "example.org:80" gives "example.org". An unbracketed IPv6
  // host such as "::1" gives "", because its "port" ":1" is not all digits.
  const size_t colon = field.find(':');
  const std::string_view host = field.substr(0, colon);
  if (colon != std::string_view::npos) {
    const std::string_view port = field.substr(colon + 1);
    if (!port.empty() && !IsDigits(port)) return {};
  }
  return IsPlainHost(host) ? std::string(host) : std::string();
}

// Lower case, without the final dot of a fully qualified name.
std::string Canonical(std::string_view name) {
  // The size check keeps a lone "." from becoming empty.
  if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
  return AsciiLower(name);
}

bool IsLoopback(std::string_view address) {
  if (address == "::1") return true;
  // Only dotted 127.x addresses count; "127.example" fails the digit check below.
  if (!address.starts_with("127.")) return false;
  for (char c : address)
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') return false;
  return true;
}

}  // namespace

HttpsHosts::HttpsHosts(std::vector<std::string> names, std::function<bool(std::string_view)> covers)
    : covers_(std::move(covers)) {
  for (const auto& n : names)
    if (!n.empty()) names_.push_back(Canonical(n));
}

bool HttpsHosts::Known(std::string_view host, std::string_view localAddress) const {
  // The brackets are removed so that "[::1]" compares equal to the loopback "::1" and to an IPv6
  // local address.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  const std::string name = Canonical(host);
  if (IsLoopback(name) || name == Canonical(localAddress)) return true;
  for (const auto& n : names_)
    if (n == name) return true;
  // The certificate is asked last, and only if a check was given, with the lower-cased name.
  return covers_ && covers_(name);
}

HttpsHosts HttpsHostsOf(const settings::Https& https,
                        std::function<bool(std::string_view)> certificateCovers) {
  std::vector<std::string> names;
  const std::string& value = https.hostNames;
  size_t from = 0;
  while (from < value.size()) {
    // Commas, spaces and tabs all separate names. Runs such as ", " produce empty pieces, which
    // are skipped.
    size_t end = value.find_first_of(", \t", from);
    if (end == std::string::npos) end = value.size();
    const std::string_view name = std::string_view(value).substr(from, end - from);
    from = end + 1;
    if (name.empty()) continue;
    if (!IsPlainHost(name) && !IsIpv6Literal(name))
      throw Error(settings::FilePath() + " [https] host_names: expected host names or IP "
                  "addresses separated by commas, got \"" + std::string(name) + "\"");
    names.emplace_back(name);
  }
  // This machine's names and "localhost" are always accepted; empty ones are dropped by the
  // constructor.
  names.push_back(platform::HostName());
  names.push_back(platform::FullyQualifiedHostName());
  names.push_back("localhost");
  return HttpsHosts(std::move(names), std::move(certificateCovers));
}

std::string HttpsSettings::StrictTransportSecurity() const {
  return "max-age=" + std::to_string(hstsMaxAge);
}

HttpsSettings HttpsOf(const settings::Https& https) {
  HttpsSettings s;
  s.port = https.port;
  s.certificateFile = InSettingsFolder(https.certificate);
  s.keyFile = InSettingsFolder(https.key);
  s.hstsMaxAge = https.hstsMaxAge;
  return s;
}

bool ServedOnPlainHttp(std::string_view document) {
  return document == "/getlicense.html" || document == "/health" || document == "/metrics";
}

std::string HttpsLocation(std::string_view host, std::string_view target, int httpsPort,
                          std::string_view localAddress, const HttpsHosts& hosts) {
  std::string name = HostOf(host);
  if (!name.empty() && !hosts.Known(name, localAddress)) name.clear();
  if (name.empty()) {
    const std::string local(localAddress);
    // An IPv6 local address needs brackets in a URL: "::1" becomes "[::1]".
    name = local.find(':') != std::string::npos ? "[" + local + "]" : local;
    if (name.empty()) name = "localhost";
  }
  // The absolute form ("http://host/path?q") keeps its path and query.
  std::string_view path = target;
  if (!path.starts_with('/')) {
    const size_t scheme = path.find("://");
    const size_t slash =
        scheme == std::string_view::npos ? std::string_view::npos : path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  std::string location = "https://" + name;
  if (httpsPort != 443) location += ":" + std::to_string(httpsPort);
  location += path;
  return location;
}

void RedirectToHttps(const HttpRequest& request, int httpsPort, const HttpsHosts& hosts,
                     HttpResponse& response) {
  response.status = request.method == "GET" || request.method == "HEAD" ? 301 : 308;
  response.location = HttpsLocation(request.Header("host").value_or(""), request.target, httpsPort,
                                    request.localAddress, hosts);
  response.closeConnection = false;
}

}  // namespace ls::server
