// Local time on Windows. The regional formats stay the ISO ones: Windows'
// own (GetLocaleInfoEx) are not strftime's form.
#include <chrono>
#include <ctime>
#include <string>

#include "platform/clock_offset.h"
#include "platform/platform.h"

namespace ls::platform {

std::chrono::system_clock::time_point WallClockNow() {
  return std::chrono::system_clock::now() + detail::ClockOffset();
}

std::time_t WallClockSeconds() { return std::time(nullptr) + detail::ClockOffset().count(); }

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

const TimeLocale* RegionalTimeLocale() { return nullptr; }

std::string FormatTime(const std::string& format, const std::tm& tm, const TimeLocale*) {
  char buffer[256];
  const size_t n = std::strftime(buffer, sizeof buffer, format.c_str(), &tm);
  return std::string(buffer, n);
}

bool ParseTime(const std::string&, const std::string&, const TimeLocale&, std::tm&) {
  return false;
}

}  // namespace ls::platform
