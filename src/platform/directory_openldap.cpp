// The directory connection over OpenLDAP's libldap (synchronous calls, each
// bounded by the time-outs set on the handle).
#include <ldap.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/directory.h"

namespace ls::platform {
namespace {

std::string LowerAscii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The server's own words where it gave any ("TLS: hostname does not match").
std::string Diagnostic(LDAP* ld, int code) {
  std::string text = ldap_err2string(code);
  char* detail = nullptr;
  if (ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &detail) == LDAP_OPT_SUCCESS && detail) {
    if (*detail) text += std::string(" (") + detail + ")";
    ldap_memfree(detail);
  }
  return text;
}

// Codes that say nothing about the credentials: the server is gone, slow or
// refused to talk securely.
bool Unreachable(int code) {
  return code == LDAP_SERVER_DOWN || code == LDAP_TIMEOUT || code == LDAP_CONNECT_ERROR ||
         code == LDAP_UNAVAILABLE || code == LDAP_BUSY || code == LDAP_TIMELIMIT_EXCEEDED ||
         code == LDAP_LOCAL_ERROR || code == LDAP_OTHER || code == LDAP_UNWILLING_TO_PERFORM ||
         code == LDAP_CONFIDENTIALITY_REQUIRED || code == LDAP_STRONG_AUTH_REQUIRED;
}

struct Unbinder {
  void operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};
using Handle = std::unique_ptr<LDAP, Unbinder>;

void SetOption(LDAP* ld, int option, const void* value, const std::string& url) {
  if (ldap_set_option(ld, option, value) != LDAP_OPT_SUCCESS)
    throw DirectoryUnavailable("The directory " + url + " could not be set up (LDAP option " +
                               std::to_string(option) + ")");
}

class OpenLdapConnection final : public DirectoryConnection {
 public:
  OpenLdapConnection(Handle ld, std::string url, std::chrono::seconds timeout)
      : ld_(std::move(ld)), url_(std::move(url)), timeout_(timeout) {}

  bool Bind(const std::string& dn, const std::string& password) override {
    // An empty name with a password is no account's either.
    if (password.empty() || dn.empty()) return false;
    berval credentials{static_cast<ber_len_t>(password.size()),
                       const_cast<char*>(password.data())};
    const int code = ldap_sasl_bind_s(ld_.get(), dn.c_str(), LDAP_SASL_SIMPLE, &credentials,
                                      nullptr, nullptr, nullptr);
    if (code == LDAP_SUCCESS) return true;
    if (code == LDAP_INVALID_CREDENTIALS || code == LDAP_INVALID_DN_SYNTAX ||
        code == LDAP_NO_SUCH_OBJECT || code == LDAP_INAPPROPRIATE_AUTH)
      return false;
    if (Unreachable(code))
      throw DirectoryUnavailable("The directory " + url_ + " did not complete a bind: " +
                                 Diagnostic(ld_.get(), code));
    return false;
  }

  std::vector<DirectoryEntry> Search(const std::string& base, DirectoryScope scope,
                                     const std::string& filter,
                                     const std::vector<std::string>& attributes,
                                     int sizeLimit) override {
    std::vector<char*> names;
    for (const auto& a : attributes) names.push_back(const_cast<char*>(a.c_str()));
    names.push_back(nullptr);
    const int ldapScope = scope == DirectoryScope::Base       ? LDAP_SCOPE_BASE
                          : scope == DirectoryScope::OneLevel ? LDAP_SCOPE_ONELEVEL
                                                              : LDAP_SCOPE_SUBTREE;
    timeval limit{static_cast<time_t>(timeout_.count()), 0};
    LDAPMessage* raw = nullptr;
    const int code = ldap_search_ext_s(ld_.get(), base.c_str(), ldapScope, filter.c_str(),
                                       names.data(), 0, nullptr, nullptr, &limit, sizeLimit, &raw);
    std::unique_ptr<LDAPMessage, int (*)(LDAPMessage*)> result(raw, ldap_msgfree);
    if (code == LDAP_NO_SUCH_OBJECT) return {};
    if (code == LDAP_SIZELIMIT_EXCEEDED)
      throw Error("The directory search under \"" + base + "\" found more than " +
                  std::to_string(sizeLimit) + " entries");
    if (code != LDAP_SUCCESS) {
      if (Unreachable(code))
        throw DirectoryUnavailable("The directory " + url_ + " did not complete a search: " +
                                   Diagnostic(ld_.get(), code));
      throw Error("The directory search under \"" + base + "\" failed: " +
                  Diagnostic(ld_.get(), code));
    }
    std::vector<DirectoryEntry> entries;
    for (LDAPMessage* e = ldap_first_entry(ld_.get(), result.get()); e;
         e = ldap_next_entry(ld_.get(), e)) {
      DirectoryEntry entry;
      if (char* dn = ldap_get_dn(ld_.get(), e)) {
        entry.dn = dn;
        ldap_memfree(dn);
      }
      BerElement* ber = nullptr;
      for (char* a = ldap_first_attribute(ld_.get(), e, &ber); a;
           a = ldap_next_attribute(ld_.get(), e, ber)) {
        auto& values = entry.attributes[LowerAscii(a)];
        if (berval** vals = ldap_get_values_len(ld_.get(), e, a)) {
          for (berval** v = vals; *v; ++v) values.emplace_back((*v)->bv_val, (*v)->bv_len);
          ldap_value_free_len(vals);
        }
        ldap_memfree(a);
      }
      if (ber) ber_free(ber, 0);
      entries.push_back(std::move(entry));
    }
    return entries;
  }

  std::string Url() const override { return url_; }

 private:
  Handle ld_;
  std::string url_;
  std::chrono::seconds timeout_;
};

Handle Open(const std::string& url, const DirectoryOptions& options) {
  const std::string scheme = LowerAscii(url.substr(0, url.find("://")));
  if (scheme != "ldap" && scheme != "ldaps")
    throw Error("The directory URL \"" + url +
                "\" is neither ldap:// (with StartTLS) nor ldaps://");
  LDAP* raw = nullptr;
  int code = ldap_initialize(&raw, url.c_str());
  if (code != LDAP_SUCCESS || !raw)
    throw Error("The directory URL \"" + url + "\" is not valid: " + ldap_err2string(code));
  Handle ld(raw);
  const int version = LDAP_VERSION3;
  SetOption(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version, url);
  SetOption(ld.get(), LDAP_OPT_REFERRALS, LDAP_OPT_OFF, url);
  timeval wait{static_cast<time_t>(options.timeout.count()), 0};
  SetOption(ld.get(), LDAP_OPT_NETWORK_TIMEOUT, &wait, url);
  SetOption(ld.get(), LDAP_OPT_TIMEOUT, &wait, url);
  // Verified against the configured CA and the URL's host name; any failure
  // ends the connection.
  const int demand = LDAP_OPT_X_TLS_DEMAND;
  SetOption(ld.get(), LDAP_OPT_X_TLS_REQUIRE_CERT, &demand, url);
  const int minimum = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
  SetOption(ld.get(), LDAP_OPT_X_TLS_PROTOCOL_MIN, &minimum, url);
  if (!options.caFile.empty())
    SetOption(ld.get(), LDAP_OPT_X_TLS_CACERTFILE, options.caFile.c_str(), url);
  // The options above take effect in a TLS context of this handle's own.
  const int server = 0;
  SetOption(ld.get(), LDAP_OPT_X_TLS_NEWCTX, &server, url);
  if (scheme == "ldap") {
    code = ldap_start_tls_s(ld.get(), nullptr, nullptr);
    if (code != LDAP_SUCCESS)
      throw DirectoryUnavailable(url + ": StartTLS failed: " + Diagnostic(ld.get(), code));
  } else {
    // ldaps:// connects (and shakes hands) at the first operation; a
    // WhoAmI now shows at once whether the server and its certificate do.
    struct berval* id = nullptr;
    code = ldap_whoami_s(ld.get(), &id, nullptr, nullptr);
    if (id) ber_bvfree(id);
    if (code != LDAP_SUCCESS && Unreachable(code))
      throw DirectoryUnavailable(url + ": " + Diagnostic(ld.get(), code));
  }
  return ld;
}

}  // namespace

bool DirectorySupported() { return true; }

std::unique_ptr<DirectoryConnection> ConnectDirectory(const DirectoryOptions& options) {
  if (options.urls.empty()) throw Error("No directory URL is configured");
  std::string failures;
  for (const auto& url : options.urls) {
    try {
      return std::make_unique<OpenLdapConnection>(Open(url, options), url, options.timeout);
    } catch (const DirectoryUnavailable& e) {
      failures += (failures.empty() ? "" : "; ") + e.Message();
    }
  }
  throw DirectoryUnavailable("No directory server could be reached: " + failures);
}

}  // namespace ls::platform
