#include "server/sign_in_state.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/platform.h"
#include "storage/database.h"
#include "base/error.h"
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

void SignInState::Configure(const GuardSettings& guards) {
  Throttle = AttemptThrottle(guards.signInFreeFailures, guards.signInMaxDelay);
  Devices = DeviceCookies();
  deviceCookieDays_ = guards.deviceCookieDays;
  deviceKeyRead_ = false;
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
