#pragma once
// Sign-in with accounts of the company directory ([ldap] in lsserver.ini):
// Active Directory or any LDAP server. A name the USERS table does not have
// (or has only disabled) is checked here: a bind as the directory entry with
// the typed password, then its membership of admin_group or viewer_group.
// The password is used for that bind only; it is never kept.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/event_throttle.h"
#include "support/settings.h"

namespace ls::platform {
class DirectoryCancel;
}

namespace ls::admin {

enum class DirectoryRole { None, Administrator, Viewer };

struct DirectoryVerdict {
  enum class Outcome {
    Admitted,     // credentials good and in one of the two groups
    Refused,      // wrong name or password, or in neither group
    Unavailable,  // no server could be asked: nothing was decided
  };
  Outcome outcome = Outcome::Refused;
  DirectoryRole role = DirectoryRole::None;
  // The entry's DN (Admitted), for the later membership checks.
  std::string dn;
  // The account's name as the directory spells it (Admitted): the value of
  // the entry's attribute that the typed name matched ("alice" for "ALICE"
  // or " alice"); the typed name where the entry has none.
  std::string name;
  // Why, for the event log; never the password.
  std::string reason;
  // Refused for the name or password typed (not for its groups or the
  // directory's settings).
  bool wrongCredentials = false;
};

// How group membership is found ([ldap] membership).
enum class MembershipLookup {
  MemberOf,     // the entry's memberOf, then the groups' own memberOf (AD;
                // OpenLDAP with the memberof overlay)
  ActiveDirectory,  // AD's in-chain matching rule, one query per group
  GroupSearch,  // groups whose member/uniqueMember names the entry, then
                // the groups naming those (OpenLDAP without memberOf)
};

struct DirectorySettings {
  std::vector<std::string> urls;
  std::string caFile;
  std::string userDn;          // template with {user}, or empty
  std::string bindDn;          // service account, or empty
  std::string bindPasswordFile;
  std::string base, filter;    // the search for the entry (filter with {user})
  std::string adminGroup, viewerGroup;
  MembershipLookup membership = MembershipLookup::MemberOf;
  std::string groupBase;       // GroupSearch: where the groups are
  std::chrono::seconds timeout{5};
  std::chrono::seconds recheck{300};

  bool Configured() const { return !urls.empty(); }
  // From the [ldap] settings, relative files from exeDir; raises ls::Error
  // naming what is wrong.
  static DirectorySettings From(const settings::Ldap& ldap, const std::string& exeDir);
};

class DirectoryAccounts {
 public:
  explicit DirectoryAccounts(DirectorySettings settings, std::string problem = {})
      : settings_(std::move(settings)), problem_(std::move(problem)) {}

  // True when [ldap] names a server, also when its settings cannot be used
  // (then every directory sign-in is Unavailable, with that reason).
  bool Configured() const { return settings_.Configured() || !problem_.empty(); }
  const DirectorySettings& Settings() const { return settings_; }

  // The sign-in check. An empty password is refused before any bind. The
  // whole conversation takes [ldap] timeout at most, less once cancel is
  // cancelled (then Unavailable). Call with no lock held: it waits on the
  // directory.
  DirectoryVerdict SignIn(const std::string& user, const std::string& password,
                          std::shared_ptr<platform::DirectoryCancel> cancel = nullptr) const;
  // The membership of a signed-in entry once more, as the service account.
  // Without one (bind_dn) it cannot be asked: Refused, and the sign-in ends
  // (its holder signs in again). Bounded and called as SignIn.
  DirectoryVerdict Recheck(const std::string& dn,
                           std::shared_ptr<platform::DirectoryCancel> cancel = nullptr) const;

 private:
  DirectorySettings settings_;
  std::string problem_;
};

// The sign-ins of directory accounts, by session token: what the gate needs
// to check their membership again. Guarded by RequestLock.
class DirectorySignIns {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::string user, dn;
    DirectoryRole role = DirectoryRole::None;
    Clock::time_point checked, used;
    // A membership check has just answered for the request that asked
    // for it, which is now answered once more: it passes without asking again.
    bool fresh = false;
  };
  // Forgets the sign-ins unused for longer than idle (their sessions ended).
  void Start(const std::string& token, Entry entry, Clock::duration idle);
  Entry* Find(const std::string& token);
  void End(const std::string& token) { entries_.erase(token); }

 private:
  std::map<std::string, Entry> entries_;
};

// The directory conversations of sign-ins and membership checks, each on a
// thread of its own, so that a slow or dead directory holds up only the
// request that asked it: no connection's thread and no lock waits for it.
// Made by the console's routes; Stop at the server's stop ends them all.
// It keeps the sign-ins they admitted and the throttle of their events.
class DirectoryConversations {
 public:
  // Conversations at once at most; a sign-in beyond them is answered as
  // with an unreachable directory.
  static constexpr std::size_t kMaxAtOnce = 32;
  DirectoryConversations();
  ~DirectoryConversations() { Stop(); }
  DirectoryConversations(const DirectoryConversations&) = delete;
  DirectoryConversations& operator=(const DirectoryConversations&) = delete;

  using Job = std::function<void(const std::shared_ptr<platform::DirectoryCancel>&)>;
  // Runs job on a thread of its own, with the cancel to hand the directory;
  // false (job not run) at kMaxAtOnce or after Stop.
  bool Start(Job job);
  // Cancels every conversation (each ends as unreachable at once), waits
  // for their threads and takes no more.
  void Stop();

  // The directory accounts signed in; guarded by RequestLock.
  DirectorySignIns& SignIns() { return signIns_; }
  // The directory's entries in the event log: one a minute per kind.
  EventThrottle& Events() { return events_; }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<bool> done;  // under mutex_
  };
  std::mutex mutex_;
  std::shared_ptr<platform::DirectoryCancel> cancel_;
  std::vector<Worker> workers_;
  bool stopped_ = false;
  DirectorySignIns signIns_;
  EventThrottle events_;
};

// The process's directory accounts, from the [ldap] settings at first use;
// the event log names a configuration that cannot be used, and directory
// sign-in then stays off. exeDir: the folder relative paths of [ldap] start
// from. Call with RequestLock held.
const DirectoryAccounts& Directory(const settings::Ldap& ldap, const std::string& exeDir);

}  // namespace ls::admin
