#include "admin/directory.h"

#include <cctype>
#include <cstddef>
#include <deque>
#include <exception>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/ldap_escape.h"
#include "platform/directory.h"
#include "platform/platform.h"
#include "support/settings.h"

namespace ls::admin {
namespace {

using Outcome = DirectoryVerdict::Outcome;

// Nesting is followed this deep and through this many groups at most: a
// loop of groups, or a directory of thousands, cannot hold the sign-in up.
constexpr int kMaxNesting = 8;
constexpr size_t kMaxGroups = 200;
// A typed name longer than this is no directory account's.
constexpr size_t kMaxNameBytes = 256;

// A DN in a form two spellings of one DN share: ASCII letters in lower case,
// no blanks around the separators. Escaped characters stay as they are.
std::string NormalDn(std::string_view dn) {
  std::string out;
  bool escaped = false;
  for (size_t i = 0; i < dn.size(); ++i) {
    const char c = dn[i];
    if (escaped) {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      escaped = false;
      continue;
    }
    if (c == '\\') {
      out += c;
      escaped = true;
      continue;
    }
    if (c == ',' || c == '=' || c == '+') {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      out += c;
      while (i + 1 < dn.size() && dn[i + 1] == ' ') ++i;
      continue;
    }
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

DirectoryVerdict Verdict(Outcome outcome, std::string reason) {
  DirectoryVerdict v;
  v.outcome = outcome;
  v.reason = std::move(reason);
  return v;
}

DirectoryVerdict WrongCredentials(std::string reason) {
  DirectoryVerdict v = Verdict(Outcome::Refused, std::move(reason));
  v.wrongCredentials = true;
  return v;
}

class Lookup {
 public:
  Lookup(const DirectorySettings& s, platform::DirectoryConnection& conn) : s_(s), conn_(conn) {}

  // The role the entry's groups give it.
  DirectoryRole RoleOf(const std::string& dn) {
    if (s_.membership == MembershipLookup::ActiveDirectory) {
      if (!s_.adminGroup.empty() && InChain(dn, s_.adminGroup)) return DirectoryRole::Administrator;
      if (!s_.viewerGroup.empty() && InChain(dn, s_.viewerGroup)) return DirectoryRole::Viewer;
      return DirectoryRole::None;
    }
    const auto groups = GroupsOf(dn);
    if (!s_.adminGroup.empty() && groups.count(NormalDn(s_.adminGroup)))
      return DirectoryRole::Administrator;
    if (!s_.viewerGroup.empty() && groups.count(NormalDn(s_.viewerGroup)))
      return DirectoryRole::Viewer;
    return DirectoryRole::None;
  }

 private:
  bool InChain(const std::string& dn, const std::string& group) {
    return !conn_.Search(dn, platform::DirectoryScope::Base, InChainMemberOfFilter(group),
                         {"1.1"}, 1)
                .empty();
  }

  // The groups that hold dn directly or through other groups (normal form).
  std::set<std::string> GroupsOf(const std::string& dn) {
    std::set<std::string> found;
    std::vector<std::string> level{dn};
    for (int depth = 0; depth < kMaxNesting && !level.empty(); ++depth) {
      std::vector<std::string> next;
      for (const auto& member : level) {
        for (const auto& group : DirectGroups(member)) {
          if (found.size() >= kMaxGroups) return found;
          if (found.insert(NormalDn(group)).second) next.push_back(group);
        }
      }
      level = std::move(next);
    }
    return found;
  }

  std::vector<std::string> DirectGroups(const std::string& dn) {
    if (s_.membership == MembershipLookup::MemberOf) {
      const auto entries =
          conn_.Search(dn, platform::DirectoryScope::Base, "(objectClass=*)", {"memberOf"}, 1);
      if (entries.empty()) return {};
      return entries.front().Values("memberof");
    }
    const std::string value = EscapeFilterValue(dn);
    const auto entries = conn_.Search(
        s_.groupBase, platform::DirectoryScope::Subtree,
        "(|(member=" + value + ")(uniqueMember=" + value + "))", {"1.1"},
        static_cast<int>(kMaxGroups));
    std::vector<std::string> groups;
    for (const auto& e : entries) groups.push_back(e.dn);
    return groups;
  }

  const DirectorySettings& s_;
  platform::DirectoryConnection& conn_;
};

platform::DirectoryOptions OptionsOf(const DirectorySettings& s,
                                     std::shared_ptr<platform::DirectoryCancel> cancel) {
  return {s.urls, s.caFile, s.timeout, std::move(cancel)};
}

// The attribute a template compares the typed name with whole: "uid" of
// "uid={user},ou=people" or of "(&(objectClass=user)(uid={user}))"; empty
// where {user} is only part of a value ("{user}@corp.example").
std::string NameAttribute(const std::string& templ, bool filter) {
  const auto at = templ.find("{user}");
  if (at == std::string::npos || at == 0 || templ[at - 1] != '=') return {};
  const auto after = at + 6;
  if (filter ? (after >= templ.size() || templ[after] != ')')
             : (after < templ.size() && templ[after] != ',' && templ[after] != '+'))
    return {};
  size_t begin = at - 1;
  while (begin > 0) {
    const unsigned char c = static_cast<unsigned char>(templ[begin - 1]);
    if (!std::isalnum(c) && c != '-' && c != '.' && c != ';') break;
    --begin;
  }
  return templ.substr(begin, at - 1 - begin);
}

std::string TrimmedText(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1));
}

std::string LowerAscii(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The directory's spelling of the typed name among the attribute's values:
// the one that equals it but for letter case and surrounding blanks, else
// the only one; the typed name where neither is.
std::string DirectorySpelling(const std::vector<std::string>& values, const std::string& typed) {
  const std::string wanted = LowerAscii(TrimmedText(typed));
  for (const auto& v : values)
    if (LowerAscii(TrimmedText(v)) == wanted && !TrimmedText(v).empty()) return TrimmedText(v);
  if (values.size() == 1 && !TrimmedText(values.front()).empty())
    return TrimmedText(values.front());
  return typed;
}

// Binds as the service account; raises DirectoryUnavailable when it cannot,
// since no typed credential is at fault then.
void BindService(const DirectorySettings& s, platform::DirectoryConnection& conn) {
  std::optional<std::string> secret;
  try {
    secret = platform::ReadPrivateFile(s.bindPasswordFile);
  } catch (const std::exception& e) {
    throw platform::DirectoryUnavailable(std::string("The [ldap] bind_password_file is refused: ") +
                                         std::string(FailureText(e)));
  }
  if (!secret)
    throw platform::DirectoryUnavailable("The [ldap] bind_password_file \"" +
                                         s.bindPasswordFile + "\" does not exist");
  std::string password = *secret;
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
    password.pop_back();
  if (password.empty())
    throw platform::DirectoryUnavailable("The [ldap] bind_password_file \"" +
                                         s.bindPasswordFile + "\" is empty");
  if (!conn.Bind(s.bindDn, password))
    throw platform::DirectoryUnavailable("The directory refused the service account \"" +
                                         s.bindDn + "\" (bind_dn)");
}

struct FoundEntry {
  std::string dn, name;
};

// The entry the filter finds for the typed name: exactly one, or none; with
// the directory's spelling of the name from the attribute the filter matched.
std::optional<FoundEntry> FindEntry(const DirectorySettings& s,
                                    platform::DirectoryConnection& conn,
                                    const std::string& user) {
  const std::string attribute = NameAttribute(s.filter, true);
  const auto entries = conn.Search(s.base, platform::DirectoryScope::Subtree,
                                   ExpandUserTemplate(s.filter, EscapeFilterValue(user)),
                                   {attribute.empty() ? std::string("1.1") : attribute}, 2);
  if (entries.size() != 1) return std::nullopt;
  const auto& e = entries.front();
  return FoundEntry{e.dn, attribute.empty()
                              ? user
                              : DirectorySpelling(e.Values(LowerAscii(attribute)), user)};
}

// The entry bound through the DN template as the directory spells it: its
// DN and its naming attribute read back; the DN and the name as typed when
// the account may not read its entry.
FoundEntry SpellingOfEntry(const DirectorySettings& s, platform::DirectoryConnection& conn,
                           const std::string& dn, const std::string& user) {
  const std::string attribute = NameAttribute(s.userDn, false);
  try {
    const auto entries = conn.Search(dn, platform::DirectoryScope::Base, "(objectClass=*)",
                                     {attribute.empty() ? std::string("1.1") : attribute}, 1);
    if (entries.size() != 1) return {dn, user};
    const auto& e = entries.front();
    return {e.dn.empty() ? dn : e.dn,
            attribute.empty() ? user : DirectorySpelling(e.Values(LowerAscii(attribute)), user)};
  } catch (const platform::DirectoryUnavailable&) {
    throw;
  } catch (const std::exception&) {
    return {dn, user};
  }
}

MembershipLookup MembershipOf(const std::string& text) {
  if (text.empty() || text == "memberof") return MembershipLookup::MemberOf;
  if (text == "ad") return MembershipLookup::ActiveDirectory;
  if (text == "search") return MembershipLookup::GroupSearch;
  throw Error("[ldap] membership: expected memberof, ad or search, got \"" + text + "\"");
}

std::string Absolute(const std::string& exeDir, std::string path) {
  if (!path.empty() && path.front() != '/' && !(path.size() > 1 && path[1] == ':'))
    path = exeDir + "/" + path;
  return path;
}

}  // namespace

DirectorySettings DirectorySettings::From(const settings::Ldap& ldap, const std::string& exeDir) {
  if (!ldap.invalid.empty()) throw Error(ldap.invalid);
  DirectorySettings s;
  std::istringstream urls(ldap.url);
  for (std::string url; urls >> url;) s.urls.push_back(url);
  if (s.urls.empty()) return s;
  for (const auto& url : s.urls) {
    const auto end = url.find("://");
    std::string scheme;
    for (const char c : url.substr(0, end == std::string::npos ? 0 : end))
      scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "ldap" && scheme != "ldaps")
      throw Error("[ldap] url: \"" + url +
                  "\" is neither ldaps:// nor ldap:// (which starts TLS); a password never "
                  "goes over an unencrypted connection");
  }
  s.caFile = ldap.caFile;
  if (!s.caFile.empty()) s.caFile = Absolute(exeDir, s.caFile);
  s.userDn = ldap.userDn;
  s.bindDn = ldap.bindDn;
  s.bindPasswordFile = ldap.bindPasswordFile;
  if (!s.bindPasswordFile.empty()) s.bindPasswordFile = Absolute(exeDir, s.bindPasswordFile);
  s.base = ldap.base;
  s.filter = ldap.filter;
  s.adminGroup = ldap.adminGroup;
  s.viewerGroup = ldap.viewerGroup;
  s.membership = MembershipOf(ldap.membership);
  s.groupBase = ldap.groupBase;
  if (s.groupBase.empty()) s.groupBase = s.base;
  s.timeout = std::chrono::seconds(ldap.timeoutSeconds);
  s.recheck = std::chrono::seconds(ldap.recheckSeconds);
  if (s.userDn.empty() && s.bindDn.empty())
    throw Error("[ldap] needs user_dn (a template with {user}) or bind_dn with a search");
  if (s.bindDn.empty() && s.recheck.count() == 0)
    throw Error("[ldap] recheck = 0 needs bind_dn: without a service account the membership "
                "cannot be asked again, and every sign-in would end at once");
  if (!s.bindDn.empty() && s.bindPasswordFile.empty())
    throw Error("[ldap] bind_dn needs bind_password_file");
  if (!s.userDn.empty() && s.userDn.find("{user}") == std::string::npos)
    throw Error("[ldap] user_dn must contain {user}");
  // The entry's DN comes from the template when that is a DN; otherwise (a
  // user principal name) from the search.
  const bool dnTemplate = s.userDn.find('=') != std::string::npos;
  if (!dnTemplate && (s.base.empty() || s.filter.find("{user}") == std::string::npos))
    throw Error("[ldap] needs base and a filter with {user} to find the entry");
  if (s.adminGroup.empty() && s.viewerGroup.empty())
    throw Error("[ldap] needs admin_group or viewer_group: only their members sign in");
  if (s.membership == MembershipLookup::GroupSearch && s.groupBase.empty())
    throw Error("[ldap] membership = search needs group_base (or base)");
  return s;
}

DirectoryVerdict DirectoryAccounts::SignIn(const std::string& user, const std::string& password,
                                           std::shared_ptr<platform::DirectoryCancel> cancel) const {
  const auto& s = settings_;
  if (!problem_.empty()) return Verdict(Outcome::Unavailable, problem_);
  // To the server an empty password is an unauthenticated bind, which
  // "succeeds" for any name: it never gets that far.
  if (password.empty()) return WrongCredentials("the password is empty");
  if (user.empty() || user.size() > kMaxNameBytes)
    return WrongCredentials("no directory account has this name");
  const bool dnTemplate = !s.userDn.empty() && s.userDn.find('=') != std::string::npos;
  // A principal name ({user}@corp.example) is no DN, so DN escaping does not
  // apply to it: a name that would need any is no account's.
  if (!s.userDn.empty() && !dnTemplate &&
      (EscapeDnValue(user) != user || user.find_first_of("@\\/*()") != std::string::npos))
    return WrongCredentials("no directory account has this name");
  try {
    auto conn = platform::ConnectDirectory(OptionsOf(s, std::move(cancel)));
    std::string dn, name;
    if (!s.bindDn.empty()) {
      BindService(s, *conn);
      const auto found = FindEntry(s, *conn, user);
      if (!found) return WrongCredentials("no directory account has this name");
      dn = found->dn;
      name = found->name;
      if (!conn->Bind(dn, password)) return WrongCredentials("the directory refused the password");
    } else if (dnTemplate) {
      dn = ExpandUserTemplate(s.userDn, EscapeDnValue(user));
      if (!conn->Bind(dn, password)) return WrongCredentials("the directory refused the password");
      auto found = SpellingOfEntry(s, *conn, dn, user);
      dn = std::move(found.dn);
      name = std::move(found.name);
    } else {
      if (!conn->Bind(ExpandUserTemplate(s.userDn, user), password))
        return WrongCredentials("the directory refused the password");
      const auto found = FindEntry(s, *conn, user);
      if (!found) return Verdict(Outcome::Refused, "the directory entry was not found");
      dn = found->dn;
      name = found->name;
    }
    // Membership is read as the service account when there is one (it may
    // see groups the user may not), else as the user.
    if (!s.bindDn.empty()) BindService(s, *conn);
    DirectoryVerdict v;
    v.role = Lookup(s, *conn).RoleOf(dn);
    v.dn = dn;
    v.name = name;
    if (v.role == DirectoryRole::None) {
      v.outcome = Outcome::Refused;
      v.reason = "the account is in neither admin_group nor viewer_group";
    } else {
      v.outcome = Outcome::Admitted;
    }
    return v;
  } catch (const platform::DirectoryUnavailable& e) {
    return Verdict(Outcome::Unavailable, e.Message());
  } catch (const std::exception& e) {
    // A search the server refused, too many entries: the name is not
    // admitted, and the reason goes to the event log.
    return Verdict(Outcome::Refused, std::string(FailureText(e)));
  }
}

DirectoryVerdict DirectoryAccounts::Recheck(
    const std::string& dn, std::shared_ptr<platform::DirectoryCancel> cancel) const {
  const auto& s = settings_;
  if (!problem_.empty()) return Verdict(Outcome::Unavailable, problem_);
  if (s.bindDn.empty())
    return Verdict(Outcome::Refused, "without bind_dn the membership is checked at sign-in only");
  try {
    auto conn = platform::ConnectDirectory(OptionsOf(s, std::move(cancel)));
    BindService(s, *conn);
    DirectoryVerdict v;
    v.role = Lookup(s, *conn).RoleOf(dn);
    v.dn = dn;
    v.outcome = v.role == DirectoryRole::None ? Outcome::Refused : Outcome::Admitted;
    if (v.role == DirectoryRole::None)
      v.reason = "the account is no longer in admin_group or viewer_group";
    return v;
  } catch (const platform::DirectoryUnavailable& e) {
    return Verdict(Outcome::Unavailable, e.Message());
  } catch (const std::exception& e) {
    return Verdict(Outcome::Refused, std::string(FailureText(e)));
  }
}

DirectoryConversations::DirectoryConversations()
    : cancel_(std::make_shared<platform::DirectoryCancel>()) {}

bool DirectoryConversations::Start(Job job) {
  const std::lock_guard<std::mutex> guard(mutex_);
  if (stopped_) return false;
  // Threads whose conversation has ended are joined here (at once: they
  // have returned, or are returning).
  std::erase_if(workers_, [](Worker& w) {
    if (!*w.done) return false;
    w.thread.join();
    return true;
  });
  if (workers_.size() >= kMaxAtOnce) return false;
  auto done = std::make_shared<bool>(false);
  workers_.push_back({std::thread([this, job = std::move(job), done, cancel = cancel_] {
                        job(cancel);
                        const std::lock_guard<std::mutex> finished(mutex_);
                        *done = true;
                      }),
                      done});
  return true;
}

void DirectoryConversations::Stop() {
  std::vector<Worker> running;
  {
    const std::lock_guard<std::mutex> guard(mutex_);
    stopped_ = true;
    running.swap(workers_);
  }
  cancel_->Cancel();
  for (auto& w : running)
    if (w.thread.joinable()) w.thread.join();
}

void DirectorySignIns::Start(const std::string& token, Entry entry, Clock::duration idle) {
  const auto now = Clock::now();
  for (auto it = entries_.begin(); it != entries_.end();)
    it = now - it->second.used > idle ? entries_.erase(it) : std::next(it);
  entries_[token] = std::move(entry);
}

DirectorySignIns::Entry* DirectorySignIns::Find(const std::string& token) {
  const auto it = entries_.find(token);
  return it == entries_.end() ? nullptr : &it->second;
}

const DirectoryAccounts& Directory(const settings::Ldap& ldap, const std::string& exeDir) {
  static const DirectoryAccounts accounts = [&ldap, &exeDir] {
    std::string problem;
    try {
      DirectorySettings s = DirectorySettings::From(ldap, exeDir);
      if (!s.Configured() || platform::DirectorySupported()) return DirectoryAccounts(std::move(s));
      problem = "[ldap] url is set, but directory sign-in is not in this build";
    } catch (const std::exception& e) {
      problem = std::string(FailureText(e));
    }
    platform::WriteEvent(platform::ExecutableFileName(), platform::EventType::Error, 0, 0,
                         "Directory sign-in is off: " + problem +
                             ". Only the console's own users sign in.");
    return DirectoryAccounts(DirectorySettings{}, problem);
  }();
  return accounts;
}

}  // namespace ls::admin
