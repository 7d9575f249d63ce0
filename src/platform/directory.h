#pragma once
// A connection to an LDAP directory (Active Directory, OpenLDAP) for the
// console's directory sign-in: always encrypted (ldaps://, or ldap:// with
// StartTLS required), the server's certificate verified, and the whole
// conversation (connect, TLS, every operation) bounded by one time-out.
// Linux: OpenLDAP's libldap (directory_openldap.cpp); the Windows build has
// no directory sign-in (directory_none.cpp).
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace ls::platform {

// No server of the list could be reached, the TLS handshake failed or a
// server stopped answering within the time-out: nothing was decided about
// the credentials.
class DirectoryUnavailable : public Error {
 public:
  using Error::Error;
};

// Ends the conversations that were given it at once, as if their time-out
// had passed: the server stops, and no sign-in may keep it waiting.
class DirectoryCancel {
 public:
  void Cancel() {
    {
      const std::lock_guard<std::mutex> guard(mutex_);
      cancelled_ = true;
    }
    wake_.notify_all();
  }
  bool Cancelled() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return cancelled_;
  }

 private:
  friend class DirectoryWatch;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool cancelled_ = false;
};

struct DirectoryOptions {
  // ldaps://host[:port] or ldap://host[:port] (StartTLS), tried in turn.
  std::vector<std::string> urls;
  // The CA certificate(s) that signed the servers' certificates (PEM);
  // empty: the system's trusted CAs.
  std::string caFile;
  // Bounds the whole conversation of one connection in total: the
  // connection, the TLS handshake and every operation on it.
  std::chrono::seconds timeout{5};
  // Ends the conversation early; null: only its time-out does.
  std::shared_ptr<DirectoryCancel> cancel;
};

struct DirectoryEntry {
  std::string dn;
  // Attribute names in lower case.
  std::map<std::string, std::vector<std::string>> attributes;
  const std::vector<std::string>& Values(const std::string& lowerName) const {
    static const std::vector<std::string> none;
    const auto it = attributes.find(lowerName);
    return it == attributes.end() ? none : it->second;
  }
};

enum class DirectoryScope { Base, OneLevel, Subtree };

class DirectoryConnection {
 public:
  virtual ~DirectoryConnection() = default;
  // A simple bind. True when the directory accepted the credentials, false
  // when it refused them (wrong password, no such entry). An empty password
  // is refused here without asking: to an LDAP server it is an
  // unauthenticated bind, which succeeds without proving anything. Raises
  // DirectoryUnavailable when the server could not decide.
  virtual bool Bind(const std::string& dn, const std::string& password) = 0;
  // The entries found (at most sizeLimit; more raise ls::Error), with the
  // attributes asked for. A base that does not exist finds nothing.
  virtual std::vector<DirectoryEntry> Search(const std::string& base, DirectoryScope scope,
                                             const std::string& filter,
                                             const std::vector<std::string>& attributes,
                                             int sizeLimit) = 0;
  // The URL of the server this connection reached.
  virtual std::string Url() const = 0;
};

// Whether this build has directory sign-in at all.
bool DirectorySupported();

// Connects to the first server of options.urls that answers and, for
// ldap://, starts TLS. All servers tried and everything done on the
// connection share one deadline, options.timeout from now: past it (or once
// options.cancel is cancelled) whatever waits on the directory ends with
// DirectoryUnavailable. Raises DirectoryUnavailable naming each server's
// failure, ls::Error for a URL that is neither ldap:// nor ldaps://.
std::unique_ptr<DirectoryConnection> ConnectDirectory(const DirectoryOptions& options);

}  // namespace ls::platform
