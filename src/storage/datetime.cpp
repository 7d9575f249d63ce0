// DateTime: the clock, the storage form and the regional text form.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/platform.h"
#include "storage/database.h"

namespace ls::storage {
namespace {

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12 or the table is indexed out of range; 2024 month 2 gives 29, 2023 month 2
  // gives 28.
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

bool IsValid(const DateTime& d) {
  // The month range is tested before DaysInMonth is reached, and && stops at the first false, so
  // the table is never indexed with a bad month.
  return d.year >= 1 && d.year <= 9999 && d.month >= 1 && d.month <= 12 && d.day >= 1 &&
         d.day <= DaysInMonth(d.year, d.month) && d.hour >= 0 && d.hour <= 23 &&
         d.minute >= 0 && d.minute <= 59 && d.second >= 0 && d.second <= 59 &&
         d.millisecond >= 0 && d.millisecond <= 999;
}

// Reads exactly n digits at pos.
bool Digits(std::string_view s, size_t& pos, size_t n, int& out) {
  // On any failure, pos and out stay as they were.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

// "YYYY-MM-DD", then optionally "T" or " " and "HH:MM", ":SS", ".m" to ".mmm".
std::optional<DateTime> ParseFixed(std::string_view s) {
  DateTime d;
  size_t p = 0;
  // Each p >= s.size() test guards the s[p++] read after it, so a truncated text such as "2024-03"
  // fails instead of reading past the end.
  if (!Digits(s, p, 4, d.year) || p >= s.size() || s[p++] != '-' || !Digits(s, p, 2, d.month) ||
      p >= s.size() || s[p++] != '-' || !Digits(s, p, 2, d.day)) {
    return std::nullopt;
  }
  // A date alone is accepted; the time fields keep the values DateTime starts with.
  if (p < s.size()) {
    if (s[p] != 'T' && s[p] != ' ') return std::nullopt;
    ++p;
    if (!Digits(s, p, 2, d.hour) || p >= s.size() || s[p++] != ':' || !Digits(s, p, 2, d.minute)) {
      return std::nullopt;
    }
    if (p < s.size()) {
      if (s[p++] != ':' || !Digits(s, p, 2, d.second)) return std::nullopt;
      if (p < s.size()) {
        if (s[p++] != '.') return std::nullopt;
        const size_t start = p;
        int ms = 0;
        // At most three fraction digits are read; a fourth stops the loop and is then refused by p
        // != s.size().
        while (p < s.size() && p - start < 3 && s[p] >= '0' && s[p] <= '9') {
          ms = ms * 10 + (s[p++] - '0');
        }
        const size_t n = p - start;
        if (n == 0 || p != s.size()) return std::nullopt;
        // Right-pads the fraction to milliseconds: ".5" reads 5 and becomes 500, ".05" becomes 50.
        for (size_t i = n; i < 3; ++i) ms *= 10;
        d.millisecond = ms;
      }
    }
  }
  // Well-formed but impossible values such as 2023-02-29 or hour 24 are refused here.
  if (!IsValid(d)) return std::nullopt;
  return d;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int y, int m, int d) {
  // Counts January and February in the previous year, so each year starts in March and a leap day
  // falls at its end.
  y -= m <= 2;
  // Subtracting 399 first makes the division round down for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the year counted from March 1: March gives (0+2)/5 = 0, January (m becomes 10) gives
  // (1530+2)/5 = 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 traces to y 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080 -
  // 719468 = 0.
  return era * 146097 + doe - 719468;
}

std::tm ToTm(const DateTime& d) {
  std::tm tm{};
  tm.tm_year = d.year - 1900;
  tm.tm_mon = d.month - 1;
  tm.tm_mday = d.day;
  tm.tm_hour = d.hour;
  tm.tm_min = d.minute;
  tm.tm_sec = d.second;
  const int64_t days = DaysFromCivil(d.year, d.month, d.day);
  // For dates before 1970, days % 7 is negative; adding 11 keeps the sum positive, and day 0 gives
  // 11 % 7 = 4, Thursday with Sunday as 0.
  tm.tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  tm.tm_yday = static_cast<int>(days - DaysFromCivil(d.year, 1, 1));
  // -1 leaves daylight saving time for the library to determine.
  tm.tm_isdst = -1;
  return tm;
}

// The regional formats of the process's environment; the C/POSIX locale (and
// Windows) get the ISO forms instead of "%m/%d/%y".
constexpr const char* kIsoDate = "%Y-%m-%d";
constexpr const char* kIsoTime = "%H:%M:%S";

std::string FormatWith(const DateTime& d, const std::string& dateFormat,
                       const std::string& timeFormat, const platform::TimeLocale* loc) {
  const std::tm tm = ToTm(d);
  std::string text = platform::FormatTime(dateFormat, tm, loc);
  // When IsMidnight reports true, only the date is written.
  if (!d.IsMidnight()) {
    text += ' ';
    text += platform::FormatTime(timeFormat, tm, loc);
  }
  return text;
}

// millisecond is not set here; NowPlus fills it afterwards.
DateTime FromTm(const std::tm& tm) {
  DateTime d;
  d.year = tm.tm_year + 1900;
  d.month = tm.tm_mon + 1;
  d.day = tm.tm_mday;
  d.hour = tm.tm_hour;
  d.minute = tm.tm_min;
  d.second = tm.tm_sec;
  return d;
}

}  // namespace

DateTime DateTime::Now() { return NowPlus(0); }

DateTime DateTime::NowPlus(int64_t seconds) {
  using namespace std::chrono;
  const auto now = platform::WallClockNow() + std::chrono::seconds(seconds);
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  // LocalTime takes whole seconds; the remainder is put back as milliseconds below.
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  const std::tm tm = platform::LocalTime(secs);
  DateTime d = FromTm(tm);
  d.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;  // a leap second folds into :59
  d.millisecond = static_cast<int>(ms % 1000);
  return d;
}

std::string DateTime::ZoneName() {
  const std::tm tm = platform::LocalTime(platform::WallClockSeconds());
  char name[64] = "";
  char offset[16] = "";
  std::strftime(name, sizeof name, "%Z", &tm);
  std::strftime(offset, sizeof offset, "%z", &tm);
  // "+0100" reads better as "+01:00".
  // (Built as a new string: GCC 12's -Wrestrict misfires on insert here.)
  std::string off = offset;
  if (off.size() == 5) off = off.substr(0, 3) + ":" + off.substr(3);
  std::string zone = name;
  // Without an offset the name alone is given, or "local time" when both are empty.
  if (off.empty()) return zone.empty() ? "local time" : zone;
  // Avoids "UTC (UTC+00:00)".
  if (zone == "UTC" && off == "+00:00") return "UTC";
  if (zone.empty()) return "UTC" + off;
  return zone + " (UTC" + off + ")";
}

std::string DateTime::ToStorage() const {
  char buffer[40];
  // Always 23 characters, such as "2024-03-05 14:07:09.042", which ParseFixed reads back.
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", year, month, day,
                hour, minute, second, millisecond);
  return buffer;
}

std::optional<DateTime> DateTime::FromStorage(std::string_view text) { return ParseFixed(text); }

std::string DateTime::ToText() const {
  // With no regional locale, the ISO formats are used and no locale is passed.
  if (const platform::TimeLocale* f = platform::RegionalTimeLocale())
    return FormatWith(*this, f->date, f->time, f);
  return FormatWith(*this, kIsoDate, kIsoTime, nullptr);
}

std::string DateTime::FormatText(const std::string& dateFormat,
                                 const std::string& timeFormat) const {
  return FormatWith(*this, dateFormat, timeFormat, nullptr);
}

std::optional<DateTime> DateTime::Parse(std::string_view text) {
  // The fixed form is tried first, so storage and ISO text parse whatever the locale.
  if (auto d = ParseFixed(text)) return d;
  // The regional form this program writes, so a value shown on a page parses back.
  const platform::TimeLocale* f = platform::RegionalTimeLocale();
  if (!f) return std::nullopt;  // the C forms are the fixed ones above
  const std::string s(text);
  // Date with time is tried before the date alone.
  for (const std::string& format : {f->date + " " + f->time, f->date}) {
    std::tm tm{};
    // The out-of-range year tells a parse that succeeded without setting a year, which is then
    // skipped.
    tm.tm_year = INT32_MIN;
    if (!platform::ParseTime(s, format, *f, tm) || tm.tm_year == INT32_MIN) continue;
    const DateTime d = FromTm(tm);
    // Drops impossible dates such as April 31 and tries the next format.
    if (IsValid(d)) return d;
  }
  return std::nullopt;
}

}  // namespace ls::storage
