#pragma once
// The signed-in sessions of the console and what guards them: who is signed
// in with which token and role, the throttle of failed sign-ins and the
// device cookies. No lock of its own: everything here is used with
// RequestLock held.
#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <string_view>

#include "server/guards.h"
#include "server/role.h"

namespace ls::server {

struct RequestContext;

// Where the account of a session lives: a USERS row, or the company
// directory (the gate checks each against its own source).
enum class AccountSource { Local, Directory };

// One signed-in browser.
struct Session {
  // The name as typed at sign-in (the LoginName cookie), and its token (the
  // SessionToken cookie).
  std::string user;
  std::string token;
  // Local: USER_PASSWORD as the sign-in found it; a digest changed since
  // (lsctl reset-password, another program) ends the session at the gate.
  std::string digest;
  Role role = Role::Administrator;
  AccountSource source = AccountSource::Local;
  // When the session was last used; it ends after GuardSettings::sessionIdle
  // without use.
  Clock::time_point lastUse{};
};


// The sessions of [session] concurrent = true: one per sign-in, each with its
// own token, idle time and role. Bounded: sessions idle too long are dropped
// whenever one is added, and at the cap the one unused longest makes room.
class SessionStore {
 public:
  explicit SessionStore(size_t capacity = 1000) : capacity_(capacity) {}
  void SetCapacity(size_t capacity) { capacity_ = capacity < 1 ? 1 : capacity; }
  size_t Capacity() const { return capacity_; }
  // Adds a session and returns it; a reference stays valid until that
  // session is removed.
  Session& Add(Session session, Clock::time_point now, Clock::duration idle);
  // The session of exactly this name whose token this is; null when none.
  Session* Find(std::string_view user, std::string_view token);
  void Remove(const Session& session);
  // Ends every session of exactly this name but keep; returns how many ended.
  size_t RemoveUser(std::string_view user, const Session* keep = nullptr);
  size_t Size() const { return sessions_.size(); }
  void Clear() { sessions_.clear(); }

 private:
  size_t capacity_;
  std::list<Session> sessions_;
};

class SignInState {
 public:
  SignInState() { Configure(GuardSettings()); }
  SignInState(const SignInState&) = delete;
  SignInState& operator=(const SignInState&) = delete;

  // The remembered sign-in: the one session of the default mode, where a
  // later sign-in replaces it whoever signs in. MC_User and MC_Token are the
  // signed-in name and its token; empty while nobody is signed in.
  Session Remembered;
  std::string& MC_User = Remembered.user;
  std::string& MC_Token = Remembered.token;
  std::string& MC_Digest = Remembered.digest;
  Clock::time_point& MC_LastUse = Remembered.lastUse;
  Role& MC_Role = Remembered.role;
  // With [session] concurrent = true, every sign-in's own session instead.
  SessionStore Sessions;
  // Failed sign-ins per client address and per user name.
  AttemptThrottle Throttle{GuardSettings().signInFreeFailures, GuardSettings().signInMaxDelay};
  // Signs and checks the device cookies of sign-ins. Their key is made at
  // the first sign-in that issues one (PrepareDeviceCookies).
  DeviceCookies Devices;
  // Whether a session of the directory still may go on (its account still
  // in one of the directory's groups; it may set the session's role anew),
  // asked by the gate; set by the directory sign-in. Unset: such sessions
  // hold until they end otherwise.
  std::function<bool(RequestContext&, Session&)> directoryAccountValid{};

  // Starts over under these settings: no failures counted, no device key
  // read, nobody signed in.
  void Configure(const GuardSettings& guards);
  bool Concurrent() const { return concurrent_; }

  // The session the request's cookies name (the name exactly, the token in
  // constant time); null when none.
  Session* Find(std::string_view user, std::string_view token);
  // Makes this the signed-in session and returns it: the remembered sign-in
  // in the default mode, a session of its own with concurrent.
  Session& Start(Session session, Clock::time_point now);
  // Ends one session (found by Find or made by Start).
  void End(const Session& session);
  // Ends every session of exactly this name but keep: its sign-out, a new
  // password, its account disabled, deleted or out of the directory's groups.
  void EndUser(std::string_view user, const Session* keep = nullptr);
  // Forgets the remembered sign-in (sign-out, a session ended at the gate).
  void Forget() {
    MC_User.clear();
    MC_Token.clear();
    MC_Digest.clear();
    MC_Role = Role::Administrator;
    Remembered.source = AccountSource::Local;
  }
  // Reads the device cookies' key from its file, or with create makes that
  // file when there is none. A key that cannot be kept is one of this run:
  // the cookies then hold until the server stops.
  void PrepareDeviceCookies(bool create);

 private:
  bool concurrent_ = false;
  Clock::duration idle_{};
  int deviceCookieDays_ = 0;
  bool deviceKeyRead_ = false;
};

}  // namespace ls::server
