#include "server/guards.h"

#include <algorithm>
#include <array>

#include "platform/platform.h"
#include "base/text.h"

namespace ls::server {
namespace {

// A key's failures are forgotten this long after its last one.
constexpr auto kMemory = std::chrono::minutes(15);
// Above this many keys the forgotten ones are dropped at the next failure;
// user names are the attacker's choice, so the table must stay bounded.
constexpr size_t kPruneAbove = 10000;
constexpr size_t kMaxKeys = 50000;

}  // namespace

GuardSettings GuardSettingsOf(const settings::Session& session, const settings::SignIn& signin,
                              const settings::Licensing& licensing) {
  GuardSettings s;
  s.sessionIdle = std::chrono::seconds(session.idleSeconds);
  s.sessionConcurrent = session.concurrent;
  s.maxSessions = session.maxSessions;
  s.signInFreeFailures = signin.freeFailures;
  s.signInMaxDelay = std::chrono::seconds(signin.maxDelaySeconds);
  s.deviceCookieDays = signin.deviceCookieDays;
  s.newComputersPerMinute = licensing.newComputersPerMinute;
  return s;
}

Clock::duration AttemptThrottle::Wait(const std::string& key, Clock::time_point now) const {
  const auto it = entries_.find(key);
  if (it == entries_.end() || it->second.next <= now) return Clock::duration::zero();
  return it->second.next - now;
}

int AttemptThrottle::Fail(const std::string& key, Clock::time_point now) {
  if (entries_.size() > pruneAbove_) Prune(now);
  Entry& e = entries_[key];
  if (e.failures > 0 && now - e.last > kMemory) e = Entry{};
  ++e.failures;
  e.last = now;
  if (e.failures >= freeFailures_) {
    // 1 s after the last free failure, doubling up to the most.
    const int steps = std::min(e.failures - freeFailures_, 30);
    const auto delay = std::min<Clock::duration>(std::chrono::seconds(1) * (int64_t{1} << steps),
                                                 maxDelay_);
    e.next = now + delay;
  }
  return e.failures;
}

void AttemptThrottle::Succeed(const std::string& key) { entries_.erase(key); }

void AttemptThrottle::Prune(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.last > kMemory; });
  if (entries_.size() > kMaxKeys) {
    // Still full: keep only the keys that are waiting now.
    std::erase_if(entries_, [&](const auto& kv) { return kv.second.next <= now; });
  }
  // Pruned again only when the table has grown that much more, so that a
  // flood of names costs a constant time per failure.
  pruneAbove_ = std::min(std::max(kPruneAbove, 2 * entries_.size()), kMaxKeys);
}

namespace {

constexpr size_t kNonceBytes = 16;

}  // namespace

std::string DeviceCookies::Mac(std::string_view issued, std::string_view nonce,
                               std::string_view user) const {
  // Issued time and nonce hold no '.', so the user name, last, is unambiguous.
  std::string text;
  text.reserve(issued.size() + nonce.size() + user.size() + 2);
  text.append(issued).append(".").append(nonce).append(".").append(user);
  const auto mac = platform::HmacSha256(key_, text);
  return HexLower(mac.data(), mac.size());
}

std::string DeviceCookies::Issue(std::string_view user, int64_t now) const {
  std::array<unsigned char, kNonceBytes> bytes{};
  platform::SecureRandom(bytes.data(), bytes.size());
  const std::string issued = std::to_string(now);
  const std::string nonce = HexLower(bytes.data(), bytes.size());
  return issued + "." + nonce + "." + Mac(issued, nonce, user);
}

std::optional<std::string> DeviceCookies::Check(std::string_view user, std::string_view value,
                                                int64_t now) const {
  if (!Enabled() || value.size() > 200) return std::nullopt;
  const size_t first = value.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = value.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view issued = value.substr(0, first);
  const std::string_view nonce = value.substr(first + 1, second - first - 1);
  const std::string_view mac = value.substr(second + 1);
  if (issued.empty() || issued.size() > 18 ||
      !std::all_of(issued.begin(), issued.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      nonce.size() != 2 * kNonceBytes || !IsLowerHex(nonce) || mac.size() != 64)
    return std::nullopt;
  if (!SameSecret(mac, Mac(issued, nonce, user))) return std::nullopt;
  const int64_t at = std::stoll(std::string(issued));
  // A cookie from the future (a clock set back) is taken as issued now.
  if (now - at > lifetime_.count()) return std::nullopt;
  return std::string(nonce);
}

RateLimit::Window& RateLimit::At(const std::string& key, Clock::time_point now) {
  if (windows_.size() > pruneAbove_) {
    std::erase_if(windows_, [&](const auto& kv) { return now - kv.second.start >= std::chrono::minutes(1); });
    pruneAbove_ = std::min(std::max(kPruneAbove, 2 * windows_.size()), kMaxKeys);
  }
  Window& w = windows_[key];
  if (w.count == 0 || now - w.start >= std::chrono::minutes(1)) w = Window{now, 0, false};
  return w;
}

bool RateLimit::Take(const std::string& key, Clock::time_point now) {
  if (perMinute_ <= 0) return true;
  std::lock_guard<std::mutex> guard(lock_);
  Window& w = At(key, now);
  if (w.count >= perMinute_) return false;
  ++w.count;
  return true;
}

bool RateLimit::ShouldLogRefusal(const std::string& key, Clock::time_point now) {
  std::lock_guard<std::mutex> guard(lock_);
  Window& w = At(key, now);
  if (w.logged) return false;
  w.logged = true;
  return true;
}

}  // namespace ls::server
