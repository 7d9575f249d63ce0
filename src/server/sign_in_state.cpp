#include "server/sign_in_state.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/platform.h"
#include "storage/database.h"
#include "base/error.h"
#include "base/text.h"
#include "base/text.h"

namespace ls::server {
namespace {

// Event id of a device cookie key file that could not be read or made.
constexpr int kDeviceKeyEvent = 2;
constexpr size_t kDeviceKeyBytes = 32;

std::string TrimmedKey(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
}

}  // namespace

Session& SessionStore::Add(Session session, Clock::time_point now, Clock::duration idle) {
  // The gate ends an idle session only when it is used again; one that is
  // never used again goes here.
  sessions_.remove_if([&](const Session& s) { return now - s.lastUse > idle; });
  while (sessions_.size() >= capacity_) {
    auto oldest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
      if (it->lastUse < oldest->lastUse) oldest = it;
    sessions_.erase(oldest);
  }
  sessions_.push_back(std::move(session));
  return sessions_.back();
}

Session* SessionStore::Find(std::string_view user, std::string_view token) {
  if (user.empty() || token.empty()) return nullptr;
  // Only the name is compared as plain text: it is no secret (the LoginName
  // cookie shows it), the token is.
  for (auto& s : sessions_)
    if (s.user == user && !s.token.empty() && SameSecret(token, s.token)) return &s;
  return nullptr;
}

void SessionStore::Remove(const Session& session) {
  sessions_.remove_if([&](const Session& s) { return &s == &session; });
}

size_t SessionStore::RemoveUser(std::string_view user, const Session* keep) {
  const size_t before = sessions_.size();
  sessions_.remove_if([&](const Session& s) { return &s != keep && s.user == user; });
  return before - sessions_.size();
}

void SignInState::Configure(const GuardSettings& guards) {
  Throttle = AttemptThrottle(guards.signInFreeFailures, guards.signInMaxDelay);
  Devices = DeviceCookies();
  deviceCookieDays_ = guards.deviceCookieDays;
  deviceKeyRead_ = false;
  concurrent_ = guards.sessionConcurrent;
  idle_ = guards.sessionIdle;
  Sessions.Clear();
  Sessions.SetCapacity(static_cast<size_t>(guards.maxSessions));
  Forget();
}

Session* SignInState::Find(std::string_view user, std::string_view token) {
  if (concurrent_) return Sessions.Find(user, token);
  // The remembered sign-in, as the original's gate compares it.
  if (user.empty() || user != MC_User) return nullptr;
  if (MC_Token.empty() || !SameSecret(token, MC_Token)) return nullptr;
  return &Remembered;
}

Session& SignInState::Start(Session session, Clock::time_point now) {
  session.lastUse = now;
  if (concurrent_) return Sessions.Add(std::move(session), now, idle_);
  Remembered = std::move(session);
  return Remembered;
}

void SignInState::End(const Session& session) {
  if (&session == &Remembered) return Forget();
  Sessions.Remove(session);
}

void SignInState::EndUser(std::string_view user, const Session* keep) {
  Sessions.RemoveUser(user, keep);
  if (keep != &Remembered && !MC_User.empty() && MC_User == user) Forget();
}

void SignInState::PrepareDeviceCookies(bool create) {
  if (deviceKeyRead_ || deviceCookieDays_ <= 0) return;
  const std::chrono::seconds lifetime(int64_t{deviceCookieDays_} * 24 * 3600);
  // Beside the database: the one folder the service may write in every
  // installation (the package's unit keeps the settings read-only), and a
  // backup of that folder keeps the cookies of a restored server valid.
  std::string file = storage::DefaultDatabasePath();
  const size_t slash = file.find_last_of("/\\");
  file = (slash == std::string::npos ? std::string(".") : file.substr(0, slash)) + "/signin.key";
  try {
    auto content = platform::ReadPrivateFile(file);
    if (!content) {
      if (!create) return;
      std::array<unsigned char, kDeviceKeyBytes> bytes{};
      platform::SecureRandom(bytes.data(), bytes.size());
      const std::string hex = HexLower(bytes.data(), bytes.size());
      try {
        platform::WriteFile(file, hex + "\n", true, false);
        content = hex;
      } catch (const std::exception&) {
        // Made meanwhile by another process over the same folder: use that one.
        content = platform::ReadPrivateFile(file);
        if (!content) throw;
      }
    }
    const std::string key = TrimmedKey(*content);
    if (key.size() != 2 * kDeviceKeyBytes ||
        !IsLowerHex(key))
      throw Error("The device cookie key file \"" + file + "\" does not hold " +
                  std::to_string(2 * kDeviceKeyBytes) + " lower-case hexadecimal digits");
    Devices = DeviceCookies(key, lifetime);
  } catch (const std::exception& e) {
    std::array<unsigned char, kDeviceKeyBytes> bytes{};
    platform::SecureRandom(bytes.data(), bytes.size());
    Devices = DeviceCookies(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                  lifetime);
    platform::WriteEvent(platform::ExecutableFileName(), platform::EventType::Warning, 0,
                         kDeviceKeyEvent,
                         std::string(e.what()) +
                             ". The device cookies of sign-ins hold until the server stops.");
  }
  deviceKeyRead_ = true;
}

}  // namespace ls::server
