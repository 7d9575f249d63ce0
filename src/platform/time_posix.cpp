// Local time and the regional date and time formats over POSIX locales.
#include <langinfo.h>
#include <locale.h>

#include <cstdlib>
#include <chrono>
#include <ctime>
#include <string>

#include "platform/clock_offset.h"
#include "platform/platform.h"

namespace ls::platform {
namespace {

// Carries the locale handle next to the base's date and time formats. Handle casts back to this
// type, so any non-null TimeLocale passed here must come from RegionalTimeLocale.
struct PosixTimeLocale : TimeLocale {
  locale_t handle = nullptr;
};

// A null locale gives a null handle, which FormatTime takes as using the C library's current
// locale.
locale_t Handle(const TimeLocale* l) {
  return l ? static_cast<const PosixTimeLocale*>(l)->handle : nullptr;
}

}  // namespace

std::chrono::system_clock::time_point WallClockNow() {
  return std::chrono::system_clock::now() + detail::ClockOffset();
}

std::time_t WallClockSeconds() { return std::time(nullptr) + detail::ClockOffset().count(); }

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

const TimeLocale* RegionalTimeLocale() {
  // Built once, as a function-local static. The first non-empty variable of LC_ALL, LC_TIME and
  // LANG wins: with LC_ALL unset and LANG "de_DE.UTF-8", that name is used.
  static const PosixTimeLocale* const regional = []() -> const PosixTimeLocale* {
    std::string name;
    for (const char* var : {"LC_ALL", "LC_TIME", "LANG"}) {
      const char* v = std::getenv(var);
      if (v && *v) {
        name = v;
        break;
      }
    }
    // The C and POSIX locales and names starting "C." give no regional locale.
    if (name.empty() || name == "C" || name == "POSIX" || name.rfind("C.", 0) == 0)
      return nullptr;
    locale_t loc = newlocale(LC_TIME_MASK, name.c_str(), nullptr);
    if (!loc) return nullptr;
    const char* date = nl_langinfo_l(D_FMT, loc);
    const char* time = nl_langinfo_l(T_FMT, loc);
    // Both strings belong to loc, which is therefore never freed once kept.
    if (!date || !*date || !time || !*time) {
      freelocale(loc);
      return nullptr;
    }
    auto* l = new PosixTimeLocale;  // kept for the life of the process
    l->date = date;
    l->time = time;
    l->handle = loc;
    return l;
  }();
  return regional;
}

std::string FormatTime(const std::string& format, const std::tm& tm, const TimeLocale* locale) {
  char buffer[256];
  const locale_t loc = Handle(locale);
  const size_t n = loc ? strftime_l(buffer, sizeof buffer, format.c_str(), &tm, loc)
                       : std::strftime(buffer, sizeof buffer, format.c_str(), &tm);
  // strftime returns 0 when the text does not fit the 256 bytes, giving an empty string.
  return std::string(buffer, n);
}

bool ParseTime(const std::string& text, const std::string& format, const TimeLocale& locale,
               std::tm& tm) {
  const char* end = strptime_l(text.c_str(), format.c_str(), &tm, Handle(&locale));
  // Succeeds only when the format used up the whole text: "12:30x" fails on the trailing "x".
  return end && *end == '\0';
}

}  // namespace ls::platform
