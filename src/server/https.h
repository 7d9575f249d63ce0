#pragma once
// What HTTPS changes for the console: the [https] settings, and the
// redirect of console requests that came over plain HTTP. No Beast or
// OpenSSL here (lsctl make-certificate reads the same settings).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_types.h"
#include "support/settings.h"

namespace ls::server {

struct HttpsSettings {
  int port = 0;  // 0: no HTTPS listener
  std::string certificateFile;  // absolute
  std::string keyFile;          // absolute
  std::int64_t hstsMaxAge = 0;  // seconds

  // "max-age=N", the Strict-Transport-Security value.
  std::string StrictTransportSecurity() const;
};

// [https] port, certificate, key and hsts_max_age; relative file names are
// taken in the Settings folder beside the executable.
HttpsSettings HttpsOf(const settings::Https& https);

// The documents that stay on plain HTTP when HTTPS is on: the licence
// endpoint (client installations speak plain HTTP) and the monitoring
// endpoints (scrapers and health checks are set up with http:// URLs).
bool ServedOnPlainHttp(std::string_view document);

// The hosts a redirect to HTTPS may send a browser to: a Host field that a
// client sends names one of them or is not copied into the Location, so a
// forged Host cannot steer the redirect to another site.
class HttpsHosts {
 public:
  HttpsHosts() = default;
  // names: compared without regard to case or a final dot; covers: whether
  // the certificate holds a name (may be empty).
  HttpsHosts(std::vector<std::string> names, std::function<bool(std::string_view)> covers);
  // host as a Host field carries it, without its port (an IPv6 address in
  // brackets): one of the names, one the certificate covers, a loopback
  // address or localAddress (the address the connection came to).
  bool Known(std::string_view host, std::string_view localAddress) const;

 private:
  std::vector<std::string> names_;
  std::function<bool(std::string_view)> covers_;
};

// [https] host_names (host names or IP addresses, separated by commas or
// blanks), this host's own names and "localhost", with the certificate's
// check. Raises the settings' error for a value that is no host.
HttpsHosts HttpsHostsOf(const settings::Https& https,
                        std::function<bool(std::string_view)> certificateCovers);

// Turns a console request that came over plain HTTP into the redirect to
// the same host and target on the HTTPS port: 301 for GET and HEAD, 308
// (method and body kept) for anything else. The host is the request's Host
// field without its port when hosts knows it, otherwise the address the
// connection came to.
void RedirectToHttps(const HttpRequest& request, int httpsPort, const HttpsHosts& hosts,
                     HttpResponse& response);

// The Location of that redirect.
std::string HttpsLocation(std::string_view host, std::string_view target, int httpsPort,
                          std::string_view localAddress, const HttpsHosts& hosts);

// OpenSSL's queued reasons, the latest last; empties the queue. Only in a
// build with HTTPS (the listener and lsctl make-certificate use it).
std::string OpenSslReason();

}  // namespace ls::server
