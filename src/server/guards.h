#pragma once
// What stands between an attacker on the network and the pages: the settings
// of the session idle time, the sign-in throttle and the rate of new
// computers, and the small keyed counters behind the last two. No sockets
// here; callers hold RequestLock or their own lock (see each class).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "support/settings.h"

namespace ls::server {

using Clock = std::chrono::steady_clock;

struct GuardSettings {
  // [session] idle_minutes: a session not used for this long ends.
  std::chrono::seconds sessionIdle{std::chrono::hours(8)};
  // [session] concurrent: every sign-in keeps a session of its own, so that
  // several people are signed in at once; otherwise a sign-in replaces the
  // one remembered sign-in, whoever holds it.
  bool sessionConcurrent = false;
  // [session] max_sessions: the most sessions kept with concurrent; at the
  // cap a new sign-in ends the session unused longest.
  int maxSessions = 1000;
  // [signin] free_failures: failed sign-ins per client address, and per user
  // name, before each further attempt has to wait; the wait doubles with
  // every failure from one second up to [signin] max_delay_seconds.
  int signInFreeFailures = 5;
  std::chrono::seconds signInMaxDelay{60};
  // [signin] device_cookie_days: how long the device cookie of a successful
  // sign-in lets that browser pass its user name's wait (DeviceCookies);
  // 0: no device cookies.
  int deviceCookieDays = 90;
  // [licensing] new_computers_per_minute: COMPUTERS rows one client address
  // may create per minute; 0 turns the limit off.
  int newComputersPerMinute = 600;
};

// The guards of the [session] and [signin] sections and [licensing]
// new_computers_per_minute.
GuardSettings GuardSettingsOf(const settings::Session& session, const settings::SignIn& signin,
                              const settings::Licensing& licensing);

// Failed attempts per key with a growing wait. Not thread-safe: the
// sign-in uses it under RequestLock.
class AttemptThrottle {
 public:
  AttemptThrottle(int freeFailures, std::chrono::seconds maxDelay)
      : freeFailures_(freeFailures), maxDelay_(maxDelay) {}
  // How long the key must still wait before its next attempt may be
  // checked; zero when it may be checked now.
  Clock::duration Wait(const std::string& key, Clock::time_point now) const;
  // Counts a failure; returns the failures so far (within the memory time).
  int Fail(const std::string& key, Clock::time_point now);
  // A success forgets the key's failures.
  void Succeed(const std::string& key);
  size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point last{};
    Clock::time_point next{};  // no check before this
  };
  void Prune(Clock::time_point now);
  int freeFailures_;
  std::chrono::seconds maxDelay_;
  std::unordered_map<std::string, Entry> entries_;
  size_t pruneAbove_ = 10000;
};

// The device cookie of a successful sign-in: guessing against a user name
// makes that name's attempts wait, which would keep its real owner out too.
// A browser that signed in as that user before shows this cookie instead and
// is throttled on its own (by its nonce), not by the name's failures. The
// value is "ISSUED.NONCE.MAC": seconds since 1970, 128 random bits in hex,
// and the HMAC-SHA-256 under the server's key over the two and the user
// name, so the cookie cannot be forged, moved to another name or kept past
// its lifetime.
class DeviceCookies {
 public:
  DeviceCookies() = default;
  DeviceCookies(std::string key, std::chrono::seconds lifetime)
      : key_(std::move(key)), lifetime_(lifetime) {}
  bool Enabled() const { return !key_.empty() && lifetime_.count() > 0; }
  std::chrono::seconds Lifetime() const { return lifetime_; }
  // A new cookie value for user (a fresh nonce), issued at now (seconds
  // since 1970).
  std::string Issue(std::string_view user, int64_t now) const;
  // The nonce of value when it is a cookie of this key for user issued
  // within the lifetime before now; nullopt for anything else.
  std::optional<std::string> Check(std::string_view user, std::string_view value,
                                   int64_t now) const;

 private:
  std::string Mac(std::string_view issued, std::string_view nonce, std::string_view user) const;
  std::string key_;
  std::chrono::seconds lifetime_{0};
};

// Events per key per minute (fixed one-minute windows). Thread-safe.
class RateLimit {
 public:
  explicit RateLimit(int perMinute) : perMinute_(perMinute) {}
  void SetPerMinute(int perMinute) { perMinute_ = perMinute; }
  // True when one more event of key fits into its current minute (and
  // counts it); always true when the limit is off (0).
  bool Take(const std::string& key, Clock::time_point now);
  // True once per key and minute in which it was refused: the refusals
  // are logged, but not each of them.
  bool ShouldLogRefusal(const std::string& key, Clock::time_point now);

 private:
  struct Window {
    Clock::time_point start{};
    int count = 0;
    bool logged = false;
  };
  Window& At(const std::string& key, Clock::time_point now);
  int perMinute_;
  std::mutex lock_;
  std::unordered_map<std::string, Window> windows_;
  size_t pruneAbove_ = 10000;
};

}  // namespace ls::server
