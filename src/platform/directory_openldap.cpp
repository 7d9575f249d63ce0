// The directory connection over OpenLDAP's libldap: synchronous calls,
// each given what is left of the conversation's time-out, and a watch that
// shuts the socket down when the deadline passes. libldap's TLS handshake
// over ldaps:// ignores its own time-outs (with GnuTLS it spins on a server
// that accepts and never speaks); a socket shut down ends any wait on it.
#include <ldap.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/directory.h"

namespace ls::platform {

// Shuts down the socket of one conversation once its deadline has passed or
// its cancel is cancelled, whatever libldap is waiting for then. The socket
// is learnt from libldap's connection callback, right after the TCP connect
// and before any TLS. Destroyed (and its thread joined) before the handle is
// unbound, so the descriptor it shuts down is always the connection's own.
class DirectoryWatch {
 public:
  using Clock = std::chrono::steady_clock;
  DirectoryWatch(Clock::time_point deadline, std::shared_ptr<DirectoryCancel> cancel)
      : deadline_(deadline),
        cancel_(cancel ? std::move(cancel) : std::make_shared<DirectoryCancel>()),
        thread_([this] { Run(); }) {}
  ~DirectoryWatch() {
    {
      const std::lock_guard<std::mutex> guard(cancel_->mutex_);
      done_ = true;
    }
    cancel_->wake_.notify_all();
    thread_.join();
  }
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  // The socket of the connection now made; shut down at once when the
  // deadline passed while it was being made.
  void Connected(int fd) {
    const std::lock_guard<std::mutex> guard(cancel_->mutex_);
    fd_ = fd;
    if (expired_) ::shutdown(fd, SHUT_RDWR);
  }
  // The socket is closing (a failed server, the unbind): nothing to shut.
  void Disconnected() {
    const std::lock_guard<std::mutex> guard(cancel_->mutex_);
    fd_ = -1;
  }
  bool Cancelled() const { return cancel_->Cancelled(); }
  // For LDAP_OPT_CONNECT_CB: libldap keeps the pointer, so it lives here,
  // as long as every handle that uses it.
  ldap_conncb* Callbacks() { return &callbacks_; }

  bool Expired() const {
    const std::lock_guard<std::mutex> guard(cancel_->mutex_);
    return expired_;
  }
  // What is left of the time-out; zero once expired.
  timeval Left() const {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now());
    if (left.count() <= 0 || Expired()) return {0, 0};
    return {static_cast<time_t>(left.count() / 1000000),
            static_cast<suseconds_t>(left.count() % 1000000)};
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lk(cancel_->mutex_);
    cancel_->wake_.wait_until(lk, deadline_, [this] { return done_ || cancel_->cancelled_; });
    if (done_) return;
    expired_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    // A cancel before the deadline: done_ is still to come.
    cancel_->wake_.wait(lk, [this] { return done_; });
  }

  static int OnAdd(LDAP*, Sockbuf* sb, LDAPURLDesc*, sockaddr*, ldap_conncb* cb) {
    int fd = -1;
    if (sb && ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_FD, &fd) == 1 && fd >= 0)
      static_cast<DirectoryWatch*>(cb->lc_arg)->Connected(fd);
    return 0;
  }
  static void OnDelete(LDAP*, Sockbuf*, ldap_conncb* cb) {
    static_cast<DirectoryWatch*>(cb->lc_arg)->Disconnected();
  }

  const Clock::time_point deadline_;
  const std::shared_ptr<DirectoryCancel> cancel_;
  ldap_conncb callbacks_{&DirectoryWatch::OnAdd, &DirectoryWatch::OnDelete, this};
  // Guarded by cancel_->mutex_.
  int fd_ = -1;
  bool done_ = false, expired_ = false;
  std::thread thread_;
};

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

// A failure that came of the deadline (the watch shut the socket) says so.
std::string Failure(LDAP* ld, int code, const DirectoryWatch& watch,
                    std::chrono::seconds timeout) {
  if (watch.Expired())
    return watch.Cancelled()
               ? std::string("the conversation was ended (the server is stopping)")
               : "no answer within the time-out of " + std::to_string(timeout.count()) + " s";
  return Diagnostic(ld, code);
}

// The time left gives every wait of libldap its bound; past the deadline
// nothing more is asked.
timeval StartStep(LDAP* ld, const DirectoryWatch& watch, const std::string& url,
                  std::chrono::seconds timeout) {
  const timeval left = watch.Left();
  if (left.tv_sec == 0 && left.tv_usec == 0)
    throw DirectoryUnavailable(url + ": " + Failure(ld, LDAP_TIMEOUT, watch, timeout));
  SetOption(ld, LDAP_OPT_NETWORK_TIMEOUT, &left, url);
  SetOption(ld, LDAP_OPT_TIMEOUT, &left, url);
  return left;
}

class OpenLdapConnection final : public DirectoryConnection {
 public:
  OpenLdapConnection(std::shared_ptr<DirectoryWatch> watch, Handle ld, std::string url,
                     std::chrono::seconds timeout)
      : watch_(std::move(watch)), ld_(std::move(ld)), url_(std::move(url)), timeout_(timeout) {}

  bool Bind(const std::string& dn, const std::string& password) override {
    // An empty name with a password is no account's either.
    if (password.empty() || dn.empty()) return false;
    StartStep(ld_.get(), *watch_, url_, timeout_);
    berval credentials{static_cast<ber_len_t>(password.size()),
                       const_cast<char*>(password.data())};
    const int code = ldap_sasl_bind_s(ld_.get(), dn.c_str(), LDAP_SASL_SIMPLE, &credentials,
                                      nullptr, nullptr, nullptr);
    if (code == LDAP_SUCCESS && !watch_->Expired()) return true;
    if (watch_->Expired())
      throw DirectoryUnavailable("The directory " + url_ + " did not complete a bind: " +
                                 Failure(ld_.get(), code, *watch_, timeout_));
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
    timeval limit = StartStep(ld_.get(), *watch_, url_, timeout_);
    LDAPMessage* raw = nullptr;
    const int code = ldap_search_ext_s(ld_.get(), base.c_str(), ldapScope, filter.c_str(),
                                       names.data(), 0, nullptr, nullptr, &limit, sizeLimit, &raw);
    std::unique_ptr<LDAPMessage, int (*)(LDAPMessage*)> result(raw, ldap_msgfree);
    if (watch_->Expired())
      throw DirectoryUnavailable("The directory " + url_ + " did not complete a search: " +
                                 Failure(ld_.get(), code, *watch_, timeout_));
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
  // Declared before the handle: the unbind (which tells the watch the
  // socket closes) comes first, the watch's end after it.
  std::shared_ptr<DirectoryWatch> watch_;
  Handle ld_;
  std::string url_;
  std::chrono::seconds timeout_;
};

Handle Open(const std::string& url, const DirectoryOptions& options, DirectoryWatch& watch) {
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
  SetOption(ld.get(), LDAP_OPT_CONNECT_CB, watch.Callbacks(), url);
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
  StartStep(ld.get(), watch, url, options.timeout);
  if (scheme == "ldap") {
    code = ldap_start_tls_s(ld.get(), nullptr, nullptr);
    if (code != LDAP_SUCCESS || watch.Expired())
      throw DirectoryUnavailable(url + ": StartTLS failed: " +
                                 Failure(ld.get(), code, watch, options.timeout));
  } else {
    // ldaps:// connects (and shakes hands) at the first operation; a
    // WhoAmI now shows at once whether the server and its certificate do.
    struct berval* id = nullptr;
    code = ldap_whoami_s(ld.get(), &id, nullptr, nullptr);
    if (id) ber_bvfree(id);
    if (watch.Expired() || (code != LDAP_SUCCESS && Unreachable(code)))
      throw DirectoryUnavailable(url + ": " + Failure(ld.get(), code, watch, options.timeout));
  }
  return ld;
}

}  // namespace

bool DirectorySupported() { return true; }

std::unique_ptr<DirectoryConnection> ConnectDirectory(const DirectoryOptions& options) {
  if (options.urls.empty()) throw Error("No directory URL is configured");
  // One deadline for every server tried and all that is asked of the one
  // that answers.
  auto watch = std::make_shared<DirectoryWatch>(
      DirectoryWatch::Clock::now() + options.timeout, options.cancel);
  std::string failures;
  for (const auto& url : options.urls) {
    try {
      return std::make_unique<OpenLdapConnection>(watch, Open(url, options, *watch), url,
                                                  options.timeout);
    } catch (const DirectoryUnavailable& e) {
      failures += (failures.empty() ? "" : "; ") + e.Message();
    }
  }
  throw DirectoryUnavailable("No directory server could be reached: " + failures);
}

}  // namespace ls::platform
